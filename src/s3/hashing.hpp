#pragma once
// Digests used by request signing and integrity headers.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kb::s3 {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// The digest of the parts one after the other, as if joined.
std::string sha256_hex(std::span<const std::span<const std::uint8_t>> parts);

Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);

// Base64 of the 128-bit MD5 (RFC 1864), the value of `Content-MD5`.
std::string md5_base64(std::span<const std::uint8_t> bytes);
std::string md5_base64(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace kb::s3
