#pragma once
// How replies are shown: one readable line each, or one JSON object each.

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "model/sample.hpp"

namespace kb::cli {

// Valid UTF-8 without control characters other than tab, line feed and carriage return.
bool is_printable_utf8(std::span<const std::uint8_t> bytes);

// "KEY (ENCODING): TEXT", or "KEY (ENCODING): N bytes: 00 01 ..." for other payloads.
std::string format_reply_line(const Sample& s);
// {"key", "encoding", "size", and "text" or "base64"}.
nlohmann::json reply_to_json(const Sample& s);

std::string base64(std::span<const std::uint8_t> bytes);
// "N bytes" in B, KiB or MiB.
std::string human_size(std::uint64_t bytes);

}  // namespace kb::cli
