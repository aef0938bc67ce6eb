#include "model/key_expr/intersect/classical.hpp"

#include <algorithm>
#include <optional>

#include "model/key_expr/intersect/search_scratch.hpp"
#include "model/key_expr/intersect/segment_match.hpp"

// Both searches below explore a graph of states (a pair of remainders) whose
// every edge consumes bytes, and answer true as soon as an accepting state is
// reached. A state seen a second time has therefore already failed and is
// skipped; that is what bounds the work by the number of states. Their
// scratch is fixed; operands that need more are answered by the segment
// match, which needs none.

namespace kb::key_expr {

namespace {

constexpr std::string_view kDoubleStar = "**";
constexpr std::string_view kStar = "*";
constexpr std::string_view kDollarStar = "$*";

// A remainder of one operand: its byte offset and how many chunks precede it.
// Trivial types, so the inline part of the pending stack costs nothing to set up.
struct ChunkCursor {
  std::size_t pos;
  std::size_t index;
};

struct Split {
  std::string_view chunk;
  ChunkCursor rest;
};

Split split(std::string_view text, ChunkCursor at) noexcept {
  const std::size_t slash = text.find('/', at.pos);
  if (slash == std::string_view::npos) {
    return {text.substr(at.pos), {text.size(), at.index + 1}};
  }
  return {text.substr(at.pos, slash - at.pos), {slash + 1, at.index + 1}};
}

std::size_t chunk_slots(std::string_view text) noexcept {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 2;
}

bool empty_or_double_star(std::string_view s) noexcept { return s.empty() || s == kDoubleStar; }

bool chunks_match(std::string_view l, std::string_view r, ChunkMatch match) noexcept {
  return l == r || l == kStar || r == kStar ||
         (match == ChunkMatch::kPattern && star_dsl_intersect(l, r));
}

struct WalkState {
  ChunkCursor left;
  ChunkCursor right;
};

struct ChunkState {
  std::size_t left;
  std::size_t right;
};

// Length of a leading `$*`; bounded so that text with a trailing `$` stays in range.
std::size_t dollar_star_len(std::string_view s) noexcept { return std::min<std::size_t>(2, s.size()); }

// The memoising search's answer, or none when its scratch ran out.
using Searched = std::optional<bool>;

struct ByteTokens {
  detail::Token next(std::string_view text, std::size_t pos) const noexcept {
    if (text[pos] == '$' && pos + 1 < text.size() && text[pos + 1] == '*') {
      return {text.substr(pos, 2), pos + 2, true};
    }
    return {text.substr(pos, 1), pos + 1, false};
  }
  bool match(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct ChunkTokens {
  ChunkMatch mode;
  detail::Token next(std::string_view text, std::size_t pos) const noexcept {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view chunk = text.substr(pos, end - pos);
    return {chunk, slash == std::string_view::npos ? text.size() : slash + 1, chunk == kDoubleStar};
  }
  bool match(std::string_view a, std::string_view b) const noexcept {
    return chunks_match(a, b, mode);
  }
};

int wildness(std::string_view s) noexcept {
  if (s.find('$') != std::string_view::npos) return 2;
  if (s.find('*') != std::string_view::npos) return 1;
  return 0;
}

}  // namespace

namespace {

Searched search_chunks(std::string_view left, std::string_view right, ChunkMatch match) noexcept {
  detail::VisitedPairs visited;
  detail::PendingStack<WalkState> pending;
  pending.push({{0, 0}, {0, 0}});
  auto branch_here = [&](const WalkState& later) {
    if (!visited.started() && !visited.start(chunk_slots(left), chunk_slots(right))) return false;
    return pending.push(later);
  };
  while (!pending.empty()) {
    WalkState s = pending.pop();
    while (!(visited.started() && visited.mark(s.left.index, s.right.index))) {
      const std::string_view l = left.substr(s.left.pos);
      const std::string_view r = right.substr(s.right.pos);
      if (l.empty() || r.empty()) {
        if (empty_or_double_star(l) && empty_or_double_star(r)) return true;
        break;
      }
      const Split ls = split(left, s.left);
      const Split rs = split(right, s.right);
      if (ls.chunk == kDoubleStar) {
        if (ls.rest.pos == left.size()) return true;
        // First let `**` match nothing; failing that, let it eat the right chunk.
        if (!branch_here({s.left, rs.rest})) return std::nullopt;
        s.left = ls.rest;
      } else if (rs.chunk == kDoubleStar) {
        if (rs.rest.pos == right.size()) return true;
        if (!branch_here({ls.rest, s.right})) return std::nullopt;
        s.right = rs.rest;
      } else if (chunks_match(ls.chunk, rs.chunk, match)) {
        s = {ls.rest, rs.rest};
      } else {
        break;
      }
    }
  }
  return false;
}

Searched search_bytes(std::string_view left, std::string_view right) noexcept {
  detail::VisitedPairs visited;
  detail::PendingStack<ChunkState> pending;
  pending.push({0, 0});
  auto branch_here = [&](const ChunkState& later) {
    if (!visited.started() && !visited.start(left.size() + 1, right.size() + 1)) return false;
    return pending.push(later);
  };
  while (!pending.empty()) {
    ChunkState s = pending.pop();
    while (!(visited.started() && visited.mark(s.left, s.right))) {
      const std::string_view l = left.substr(s.left);
      const std::string_view r = right.substr(s.right);
      if (l.empty() || r.empty()) {
        if ((l.empty() && r.empty()) || l == kDollarStar || r == kDollarStar) return true;
        break;
      }
      const bool l_wild = l.front() == '$';
      const bool r_wild = r.front() == '$';
      if (l_wild && r_wild) {
        if (l == kDollarStar || r == kDollarStar) return true;
        if (!branch_here({s.left, s.right + dollar_star_len(r)})) return std::nullopt;
        s.left += dollar_star_len(l);
      } else if (l_wild) {
        if (l == kDollarStar) return true;
        // First let the `$*` match nothing; failing that, let it eat one byte.
        if (!branch_here({s.left, s.right + 1})) return std::nullopt;
        s.left += dollar_star_len(l);
      } else if (r_wild) {
        if (r == kDollarStar) return true;
        if (!branch_here({s.left + 1, s.right})) return std::nullopt;
        s.right += dollar_star_len(r);
      } else if (l.front() == r.front()) {
        ++s.left;
        ++s.right;
      } else {
        break;
      }
    }
  }
  return false;
}

}  // namespace

bool it_intersect(std::string_view left, std::string_view right, ChunkMatch match) noexcept {
  if (auto searched = search_chunks(left, right, match)) return *searched;
  return it_intersect_in_place(left, right, match);
}

bool it_intersect_in_place(std::string_view left, std::string_view right,
                           ChunkMatch match) noexcept {
  const ChunkTokens tokens{match};
  return detail::SegmentMatch<ChunkTokens>(tokens).intersect(left, right);
}

bool star_dsl_intersect(std::string_view left, std::string_view right) noexcept {
  if (left.find('$') == std::string_view::npos && right.find('$') == std::string_view::npos) {
    return left == right;
  }
  if (auto searched = search_bytes(left, right)) return *searched;
  return star_dsl_intersect_in_place(left, right);
}

bool star_dsl_intersect_in_place(std::string_view left, std::string_view right) noexcept {
  const ByteTokens tokens;
  return detail::SegmentMatch<ByteTokens>(tokens).intersect(left, right);
}

bool ClassicalIntersector::intersect(keyexpr left, keyexpr right) const noexcept {
  const std::string_view l = left.as_str();
  const std::string_view r = right.as_str();
  if (l == r) return true;
  const int combined = wildness(l) | wildness(r);
  if (combined == 0) return false;
  if (combined == 1) return it_intersect(l, r, ChunkMatch::kPlain);
  return it_intersect(l, r, ChunkMatch::kPattern);
}

}  // namespace kb::key_expr
