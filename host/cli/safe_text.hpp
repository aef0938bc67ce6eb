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
// included) and DEL as \xNN, C1 controls as \u00NN, bytes that are not UTF-8
// as \xNN; everything else as it is.
std::string escape_for_terminal(std::string_view text);

// Printable text (see is_printable_utf8) for a terminal: each line feed is
// followed by `indent`, a carriage return and C1 controls are escaped as
// escape_for_terminal does, tabs stay.
void write_terminal_text(OutputSink& out, std::string_view text, std::string_view indent);

// A JSON string of any bytes: quotes, backslash, controls (C0, DEL, C1)
// escaped; each byte that is not UTF-8 becomes U+FFFD. Always valid UTF-8.
void write_json_string(OutputSink& out, std::string_view bytes);

}  // namespace kb::cli
