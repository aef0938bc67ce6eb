#pragma once
// Bytes from a bucket made safe to print: nothing a server or another tool
// wrote can reach the terminal as a control sequence, forge a line, or make
// the JSON output invalid UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/cli/output_sink.hpp"

namespace kb::cli {

// Valid UTF-8 without control characters other than tab, line feed and carriage return.
bool is_printable_utf8(std::span<const std::uint8_t> bytes);

// For one-line text (keys, encodings): C0 controls (tab and line feed
// included) and DEL as \xNN, bytes that are not UTF-8 as \xNN, a backslash
// as \\, C1 controls, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators
// (U+2028, U+2029) as \uNNNN; everything else as it is. So the text read
// back gives the bytes exactly, and two keys never print alike.
std::string escape_for_terminal(std::string_view text);

// Printable text (see is_printable_utf8) for a terminal: each line feed is
// followed by `indent`, tabs stay, everything else is escaped as
// escape_for_terminal does.
void write_terminal_text(OutputSink& out, std::string_view text, std::string_view indent);

// A JSON string of any bytes: quotes, backslash, controls (C0, DEL, C1), the
// bidirectional controls and the line and paragraph separators escaped; each
// byte that is not UTF-8 becomes U+FFFD. Always valid UTF-8.
void write_json_string(OutputSink& out, std::string_view bytes);

}  // namespace kb::cli
