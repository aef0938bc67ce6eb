#pragma once
// The header lines of a request or an answer, and what a request may carry
// in one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::s3 {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// A header value that would break the request line framing: bytes 0-8,
// 10-31 and 127 (tab and bytes from 128 up are allowed).
bool is_valid_header_value(std::string_view value);

// The first header whose name or value is not valid as above, or null: such
// a request is refused before anything is sent.
const HttpHeaders::value_type* first_unsendable_header(const HttpHeaders& headers);

}  // namespace kb::s3
