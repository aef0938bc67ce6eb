/*
 * Searches header lists in order and screens names and values for control characters; results
 * point into the caller's list, which must outlive them.
 */
#include "src/s3/http_headers.hpp"

#include <algorithm>

#include "src/s3/ascii.hpp"

namespace kb::s3 {

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where plain char is signed, bytes from 128 up would compare below 32 and be rejected.
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

const HttpHeaders::value_type* first_unsendable_header(const HttpHeaders& headers) {
  for (const auto& header : headers) {
    if (!is_valid_header_value(header.first) || !is_valid_header_value(header.second)) return &header;
  }
  return nullptr;
}

}  // namespace kb::s3
