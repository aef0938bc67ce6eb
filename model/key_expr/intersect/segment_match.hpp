#pragma once
// Intersection of two patterns, each a run of tokens with wildcard tokens
// that stand for any run of tokens, without any memory beyond a few
// positions. The walk over chunks (wildcard `**`) and the matching inside a
// chunk (wildcard `$*`) are both of this shape.
//
// Split a pattern at its wildcards into segments. Then, for a right side
// without wildcard, the left's first and last segments must match its two
// ends and each middle segment must find a place in between: the earliest
// place is always as good as any later one, so a greedy scan decides. When
// both sides hold a wildcard, a common text exists exactly when the first
// segments agree over their common length and so do the last segments, as
// everything else can go under the other side's wildcards. Exact for
// canonical operands; for others the answer stays within their bytes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kb::key_expr::detail {

struct Token {
  std::string_view text;
  std::size_t after;  // position of the next token
  bool wild;
};

// Tokens gives `Token next(std::string_view text, std::size_t pos)` for
// pos < text.size() and `bool match(std::string_view, std::string_view)`.
template <class Tokens>
class SegmentMatch {
 public:
  explicit SegmentMatch(const Tokens& tokens) noexcept : tokens_(tokens) {}

  bool intersect(std::string_view left, std::string_view right) const noexcept {
    const Shape l = shape(left);
    const Shape r = shape(right);
    if (!l.wild && !r.wild) return agree(left, {0, left.size()}, right, {0, right.size()}, true);
    if (l.wild && r.wild) {
      return agree(left, l.first, right, r.first, false) && ends_agree(left, l.last, right, r.last);
    }
    return l.wild ? fits(left, l, right) : fits(right, r, left);
  }

 private:
  struct Range {  // token positions [from, to)
    std::size_t from, to;
  };
  struct Shape {
    bool wild;
    Range first;  // up to the first wildcard
    Range last;   // after the last wildcard
  };

  Shape shape(std::string_view text) const noexcept {
    Shape s{false, {0, text.size()}, {0, text.size()}};
    for (std::size_t pos = 0; pos < text.size();) {
      const Token t = tokens_.next(text, pos);
      if (t.wild) {
        if (!s.wild) s.first.to = pos;
        s.wild = true;
        s.last.from = t.after;
      }
      pos = t.after;
    }
    return s;
  }

  std::size_t count(std::string_view text, Range range) const noexcept {
    std::size_t n = 0;
    for (std::size_t pos = range.from; pos < range.to; pos = tokens_.next(text, pos).after) ++n;
    return n;
  }

  std::size_t skip(std::string_view text, std::size_t pos, std::size_t n) const noexcept {
    for (; n > 0 && pos < text.size(); --n) pos = tokens_.next(text, pos).after;
    return pos;
  }

  // Token by token over both ranges until one ends; with `whole`, both must
  // end together.
  bool agree(std::string_view a, Range ar, std::string_view b, Range br, bool whole) const noexcept {
    std::size_t i = ar.from;
    std::size_t j = br.from;
    while (i < ar.to && j < br.to) {
      const Token x = tokens_.next(a, i);
      const Token y = tokens_.next(b, j);
      if (!tokens_.match(x.text, y.text)) return false;
      i = x.after;
      j = y.after;
    }
    return !whole || (i >= ar.to && j >= br.to);
  }

  // The last segments, aligned at their ends.
  bool ends_agree(std::string_view a, Range ar, std::string_view b, Range br) const noexcept {
    const std::size_t na = count(a, ar);
    const std::size_t nb = count(b, br);
    if (na > nb) ar.from = skip(a, ar.from, na - nb);
    if (nb > na) br.from = skip(b, br.from, nb - na);
    return agree(a, ar, b, br, true);
  }

  // Where `seg` ends when laid on `text` from `at`, within `limit`.
  std::optional<std::size_t> lay(std::string_view pattern, Range seg, std::string_view text,
                                 std::size_t at, std::size_t limit) const noexcept {
    for (std::size_t pos = seg.from; pos < seg.to;) {
      if (at >= limit) return std::nullopt;
      const Token x = tokens_.next(pattern, pos);
      const Token y = tokens_.next(text, at);
      if (!tokens_.match(x.text, y.text)) return std::nullopt;
      pos = x.after;
      at = y.after;
    }
    return at;
  }

  // A pattern with a wildcard against a text without one.
  bool fits(std::string_view pattern, const Shape& p, std::string_view text) const noexcept {
    const std::size_t n = count(text, {0, text.size()});
    const std::size_t head = count(pattern, p.first);
    const std::size_t tail = count(pattern, p.last);
    if (head + tail > n) return false;
    const std::size_t limit = skip(text, 0, n - tail);
    const auto after_head = lay(pattern, p.first, text, 0, limit);
    if (!after_head || !lay(pattern, p.last, text, limit, text.size())) return false;
    std::size_t at = *after_head;
    // Middle segments, each at its earliest place.
    std::size_t seg_from = tokens_.next(pattern, p.first.to).after;
    while (seg_from < p.last.from) {
      std::size_t seg_to = seg_from;
      Token t{};
      while (!(t = tokens_.next(pattern, seg_to)).wild) seg_to = t.after;
      for (;;) {
        if (auto end = lay(pattern, {seg_from, seg_to}, text, at, limit)) {
          at = *end;
          break;
        }
        if (at >= limit) return false;
        at = tokens_.next(text, at).after;
      }
      seg_from = t.after;
    }
    return true;
  }

  const Tokens& tokens_;
};

}  // namespace kb::key_expr::detail
