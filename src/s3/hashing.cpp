/*
 * Computes SHA-256, HMAC-SHA256 and MD5 through OpenSSL and renders digests as lowercase hex or
 * Base64. The text overloads view their characters as bytes, without a copy, and pass them to the
 * byte overloads. SHA-256 work shares one digest object, fetched on first use, while contexts and
 * outputs belong to each call.
 */
#include "src/s3/hashing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kb::s3 {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// EVP digests of small in-memory inputs only fail on allocation failure;
// the output then stays zeroed rather than throwing through the caller.
// Fetched once: the implicit fetch behind EVP_sha256() costs more than
// hashing a small request.
// Freed when the plug-in is unloaded, so loading it again leaks nothing.
const EVP_MD* sha256_md() {
  struct Fetched {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Fetched() { EVP_MD_free(md); }
  };
  // A local static is initialised once even when threads race here, so callers share the handle
  // without a lock of their own.
  static const Fetched fetched;
  return fetched.md != nullptr ? fetched.md : EVP_sha256();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high nibble goes first: 0xA7 gives 'a' then '7', and 32 bytes become 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) { return digest<32>(sha256_md(), bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_lower(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::span<const std::uint8_t>> parts) {
  // One part needs no streaming context; zero parts go on and give the digest of empty input.
  if (parts.size() == 1) return sha256_hex(parts.front());
  Sha256 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr) {
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1;
    // After a failure the remaining updates and the final step are skipped, which leaves `out` all
    // zeros.
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    if (ok) EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
  }
  return hex_lower(out);
}

Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  HMAC(sha256_md(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), data);
}

std::string md5_base64(std::span<const std::uint8_t> bytes) {
  const auto md5 = digest<16>(EVP_md5(), bytes);
  // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes make 6 groups, so 24
  // characters, plus the NUL that EVP_EncodeBlock appends and `n` leaves out.
  unsigned char b64[4 * ((16 + 2) / 3) + 1] = {};
  const int n = EVP_EncodeBlock(b64, md5.data(), static_cast<int>(md5.size()));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

std::string md5_base64(std::string_view bytes) { return md5_base64(as_bytes(bytes)); }

}  // namespace kb::s3
