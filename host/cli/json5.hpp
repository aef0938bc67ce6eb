#pragma once
// A reader of JSON5 text into a JSON value: comments, trailing commas,
// identifier keys (by the grammar's Unicode categories), single-quoted
// strings, hexadecimal numbers, Infinity and NaN, line continuations. The
// text must be UTF-8 throughout; a lone surrogate escape in a string reads
// as U+FFFD, since the value holds UTF-8. Its errors give a position and
// what was expected, never any of the text read: a configuration holds secrets.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kb::cli {

struct Json5Error {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in characters
  std::string message;     // what was expected; holds nothing of the input
};

// Objects and arrays nest at most this deep; deeper text is refused, not recursed into.
inline constexpr std::size_t kJson5MaxDepth = 200;

std::expected<nlohmann::json, Json5Error> parse_json5(std::string_view text);

}  // namespace kb::cli
