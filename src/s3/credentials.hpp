#pragma once
// Static credentials handed to the S3 client as its only credentials source.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "model/redaction.hpp"

namespace kb::s3 {

// A secret text. Every printed form shows the mask; only `expose()` reads it.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  const std::string& expose() const noexcept { return s_; }
  bool empty() const noexcept { return s_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.s_ == b.s_; }

 private:
  std::string s_;
};

struct Credentials {
  std::string access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
  std::string provider_name;
};

}  // namespace kb::s3

template <>
struct fmt::formatter<kb::s3::SecretString> : fmt::formatter<std::string_view> {
  auto format(const kb::s3::SecretString&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kb::kRedactionMask, ctx);
  }
};
// Shows which key is used, never the secret or the token.
template <>
struct fmt::formatter<kb::s3::Credentials> : fmt::formatter<std::string_view> {
  auto format(const kb::s3::Credentials& c, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Credentials {{ provider_name: \"{}\", access_key_id: \"{}\", secret_access_key: \"{}\", session_token: {} }}",
                          c.provider_name, kb::kRedactionMask, kb::kRedactionMask,
                          c.session_token ? "\"***\"" : "None");
  }
};

namespace kb::s3 {

// Without these, stream-based printers (a test framework's, a debugger
// helper's) fall back to dumping the object's bytes, secret included.
inline std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << kRedactionMask; }
inline std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << fmt::format("{}", c); }

}  // namespace kb::s3
