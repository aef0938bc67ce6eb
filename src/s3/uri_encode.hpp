#pragma once
// The one URI encoding S3 signing and request paths use.

#include <string>
#include <string_view>

namespace kb::s3 {

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XY (uppercase hex);
// `/` is kept when `encode_slash` is false.
std::string uri_encode(std::string_view s, bool encode_slash);

// An object name as a path: each segment encoded once, `/` kept as is, no
// normalisation, so every byte of the name (spaces, `+`, `%`, `#`, `?`,
// UTF-8, leading and doubled `/`) reaches the server unchanged.
std::string encode_object_path(std::string_view key);

// The inverse of `uri_encode`: %XY back to its byte. A `%` not followed by
// two hex digits is kept literally.
std::string uri_decode(std::string_view s);

}  // namespace kb::s3
