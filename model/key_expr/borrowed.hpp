#pragma once
// Key expressions in canonical form: the borrowed view `keyexpr`, the shared
// owned `OwnedKeyExpr` and the host's handle `KeyExpr`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "model/zresult.hpp"

namespace kb {

// A view of canonical key-expression text. Owns nothing; the caller keeps the
// bytes alive while the view is used.
class keyexpr {
 public:
  // Validates `s`; on success the view covers the same bytes (no allocation).
  static Result<keyexpr> try_from(std::string_view s);
  // No check: the caller guarantees canonical form.
  static constexpr keyexpr from_str_unchecked(std::string_view s) noexcept { return keyexpr(s); }
  static keyexpr from_slice_unchecked(const std::byte* data, std::size_t len) noexcept {
    return keyexpr(std::string_view(reinterpret_cast<const char*>(data), len));
  }

  constexpr std::string_view as_str() const noexcept { return s_; }
  bool is_wild() const noexcept { return s_.find('*') != std::string_view::npos; }
  bool intersects(keyexpr other) const noexcept;

  friend bool operator==(keyexpr a, keyexpr b) noexcept { return a.s_ == b.s_; }

 private:
  constexpr explicit keyexpr(std::string_view s) noexcept : s_(s) {}
  std::string_view s_;
};

// Canonical text in one shared, immutable block; copies share it.
class OwnedKeyExpr {
 public:
  static Result<OwnedKeyExpr> try_from(std::string s);

  keyexpr borrow() const noexcept { return keyexpr::from_str_unchecked(as_str()); }
  operator keyexpr() const noexcept { return borrow(); }  // NOLINT: reads as a keyexpr
  std::string_view as_str() const noexcept { return {block_.get(), len_}; }
  // The text as a quoted, escaped string literal.
  std::string debug_string() const;

  friend bool operator==(const OwnedKeyExpr& a, const OwnedKeyExpr& b) noexcept {
    return a.as_str() == b.as_str();
  }

 private:
  OwnedKeyExpr(std::shared_ptr<const char[]> block, std::size_t len)
      : block_(std::move(block)), len_(len) {}
  std::shared_ptr<const char[]> block_;
  std::size_t len_ = 0;
};

// Values of the host's carried by the second form of each pair of `KeyExpr`
// forms; copied with the handle, never read here.
struct KeyExprWireInfo {
  std::uint64_t expr_id = 0;
  std::uint16_t mapping = 0;
};

// The handle carried by the host's records.
class KeyExpr {
 public:
  struct Borrowed { keyexpr ke; };
  struct BorrowedWire { keyexpr ke; KeyExprWireInfo info; };
  struct Owned { OwnedKeyExpr ke; };
  struct OwnedWire { OwnedKeyExpr ke; KeyExprWireInfo info; };
  using Form = std::variant<Borrowed, BorrowedWire, Owned, OwnedWire>;

  KeyExpr(OwnedKeyExpr ke) : form_(Owned{std::move(ke)}) {}  // NOLINT: implicit by design
  explicit KeyExpr(Form form) : form_(std::move(form)) {}
  static KeyExpr borrowed(keyexpr ke) { return KeyExpr(Form(Borrowed{ke})); }

  static Result<KeyExpr> try_from(std::string s);

  keyexpr as_keyexpr() const noexcept;
  keyexpr as_ref() const noexcept { return as_keyexpr(); }
  keyexpr operator*() const noexcept { return as_keyexpr(); }
  std::string_view as_str() const noexcept { return as_keyexpr().as_str(); }
  const Form& form() const noexcept { return form_; }

 private:
  Form form_;
};

}  // namespace kb

// A keyexpr prints its text unchanged, whatever width or fill is asked for.
template <>
struct fmt::formatter<kb::keyexpr> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(kb::keyexpr ke, format_context& ctx) const {
    return std::copy(ke.as_str().begin(), ke.as_str().end(), ctx.out());
  }
};
// An OwnedKeyExpr honours width and fill.
template <>
struct fmt::formatter<kb::OwnedKeyExpr> : fmt::formatter<std::string_view> {
  auto format(const kb::OwnedKeyExpr& ke, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ke.as_str(), ctx);
  }
};
template <>
struct fmt::formatter<kb::KeyExpr> : fmt::formatter<kb::keyexpr> {
  auto format(const kb::KeyExpr& ke, format_context& ctx) const {
    return fmt::formatter<kb::keyexpr>::format(ke.as_keyexpr(), ctx);
  }
};
