#pragma once
// Checks shared by the sources that read an answer from an endpoint: the
// answer is untrusted, so every field is checked before it becomes a key.

#include <chrono>
#include <optional>
#include <string_view>

#include "model/zresult.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

// An ISO 8601 UTC time as the endpoints write it: "2026-12-25T14:38:34Z",
// with optional fractional seconds. None for anything else.
std::optional<std::chrono::system_clock::time_point> parse_expiration(std::string_view text);

// Keys of a sane shape: an access key id of letters and digits, a secret and
// a token of printable ASCII without blanks (they travel in headers), each of
// a bounded length. The error names the field, never its value.
Result<TimedCredentials> checked_credentials(std::string_view access_key_id, std::string_view secret,
                                             std::optional<std::string_view> token,
                                             std::optional<std::string_view> expiration,
                                             std::string_view provider_name);

}  // namespace kb::s3
