#pragma once
// How replies are shown: one readable line each, or one JSON object each.
// Both are written piece by piece from the payload where it lies: printing a
// reply makes no copy of its payload.

#include <cstdint>
#include <span>
#include <string>

#include "host/cli/output_sink.hpp"
#include "model/sample.hpp"

namespace kb::cli {

// "KEY (ENCODING): TEXT\n", or "KEY (ENCODING): N bytes, binary: 00 01 ...\n"
// for other payloads; key and encoding escaped for a terminal, and a text of
// several lines starts on its own line, indented.
void write_reply_line(OutputSink& out, const Sample& s);
// {"key":…,"encoding":…,"size":…,"text":…} or …"base64":…}, then a line feed.
void write_reply_json(OutputSink& out, const Sample& s);

// Standard base64 with padding, written as it is computed.
void write_base64(OutputSink& out, std::span<const std::uint8_t> bytes);
// "N bytes" in B, KiB or MiB.
std::string human_size(std::uint64_t bytes);

}  // namespace kb::cli
