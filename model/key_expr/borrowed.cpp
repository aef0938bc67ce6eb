/*
 * Checks key-expression text against the canonical-form rules, then wraps it as a view, a shared
 * owned block or a handle. Each `try_from` builds on the simpler one: the handle calls the owned
 * form, which calls the view's check, and that runs the chunk pass before the byte pass. Accepted
 * text is kept byte for byte, so the accessors and the intersection test use it without checking
 * again.
 */
#include "model/key_expr/borrowed.hpp"

#include <cstring>

#include "model/key_expr/intersect/classical.hpp"

namespace kb {

namespace {

// Rule E, for a chunk that is neither `*` nor `**`: every `*` must close a
// non-empty segment that ends in `$`.
bool stars_follow_dollars(std::string_view chunk) noexcept {
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] != '*') continue;
    // Testing for the segment start first keeps `i - 1` inside the chunk. `a$*b` passes, while
    // `a*` fails because `a` precedes the star.
    if (i == segment_start || chunk[i - 1] != '$') return false;
    segment_start = i + 1;
  }
  return true;
}

// Takes one chunk at a time and returns the first violation. `after_double_star` carries the
// previous chunk's kind, as two of the rules concern neighbouring chunks.
Status check_chunks(std::string_view s) noexcept {
  bool after_double_star = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = s.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    const std::string_view chunk = s.substr(pos, end - pos);

    bool plain_chunk = true;
    // Other two-byte chunks, such as `ab` or `a*`, stay plain and reach the star check below.
    if (chunk.size() == 2) {
      if (chunk == "$*") {
        return fail(KB_ZERROR_CODE(
            -1, "Invalid Key Expr `{}`: lone `$*`s must be replaced by `*` to reach canon-form", s));
      }
      if (chunk == "**") {
        if (after_double_star) {
          return fail(KB_ZERROR_CODE(
              -3, "Invalid Key Expr `{}`: `**/**` must be replaced by `**` to reach canon-form", s));
        }
        after_double_star = true;
        plain_chunk = false;
      }
    } else if (chunk.empty()) {
      // Also covers empty text, which is a single empty chunk.
      return fail(KB_ZERROR_CODE(-4,
                                 "Invalid Key Expr `{}`: empty chunks are forbidden, as well as "
                                 "leading and trailing slashes",
                                 s));
    } else if (chunk == "*") {
      if (after_double_star) {
        return fail(KB_ZERROR_CODE(
            -2, "Invalid Key Expr `{}`: `**/*` must be replaced by `*/**` to reach canon-form", s));
      }
      plain_chunk = false;
    }

    if (plain_chunk) {
      if (!stars_follow_dollars(chunk)) {
        return fail(KB_ZERROR_CODE(
            -5, "Invalid Key Expr `{}`: `*` and `**` may only be preceded an followed by `/`", s));
      }
      after_double_star = false;
    }

    if (slash == std::string_view::npos) return {};
    // After a trailing slash this equals `s.size()`, so the next round sees an empty chunk and
    // rejects it.
    pos = slash + 1;
  }
}

Status check_bytes(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '#':
      case '?':
        return fail(KB_ZERROR_CODE(
            -7, "Invalid Key Expr `{}`: `#` and `?` are forbidden characters", s));
      case '$':
        if (i + 1 >= s.size() || s[i + 1] != '*') {
          return fail(
              KB_ZERROR_CODE(-8, "Invalid Key Expr `{}`: `$` is only allowed in `$*`", s));
        }
        // `$*$*` gets past the chunk pass, so it is caught here.
        if (i + 2 < s.size() && s[i + 2] == '$') {
          return fail(
              KB_ZERROR_CODE(-6, "Invalid Key Expr `{}`: `$` is not allowed after `$*`", s));
        }
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<keyexpr> keyexpr::try_from(std::string_view s) {
  // Chunk rules win over byte rules, so `a#/b//c` reports the empty chunk.
  auto chunks = check_chunks(s);
  KB_TRY(chunks);
  auto bytes = check_bytes(s);
  KB_TRY(bytes);
  return keyexpr(s);
}

bool keyexpr::intersects(keyexpr other) const noexcept {
  return key_expr::DEFAULT_INTERSECTOR.intersect(*this, other);
}

Result<OwnedKeyExpr> OwnedKeyExpr::try_from(std::string s) {
  // Used only as a check; success also means `s` is not empty, so the block holds at least one
  // byte.
  auto checked = keyexpr::try_from(s);
  KB_TRY(checked);
  // make_shared puts the count and the bytes in one allocation.
  std::shared_ptr<char[]> block = std::make_shared<char[]>(s.size());
  std::memcpy(block.get(), s.data(), s.size());
  return OwnedKeyExpr(std::shared_ptr<const char[]>(std::move(block)), s.size());
}

std::string OwnedKeyExpr::debug_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len_ + 2);
  out.push_back('"');
  for (const char c : as_str()) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<KeyExpr> KeyExpr::try_from(std::string s) {
  auto owned = OwnedKeyExpr::try_from(std::move(s));
  KB_TRY(owned);
  return KeyExpr(std::move(*owned));
}

// Views of the two owned forms point into the shared block, so they stay valid only while some
// handle or copy keeps it.
keyexpr KeyExpr::as_keyexpr() const noexcept {
  struct View {
    keyexpr operator()(const Borrowed& f) const noexcept { return f.ke; }
    keyexpr operator()(const BorrowedWire& f) const noexcept { return f.ke; }
    keyexpr operator()(const Owned& f) const noexcept { return f.ke.borrow(); }
    keyexpr operator()(const OwnedWire& f) const noexcept { return f.ke.borrow(); }
  };
  return std::visit(View{}, form_);
}

}  // namespace kb
