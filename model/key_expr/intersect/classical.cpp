#include "model/key_expr/intersect/classical.hpp"

#include <algorithm>

#include "model/key_expr/intersect/search_scratch.hpp"

// Both searches below explore a graph of states (a pair of remainders) whose
// every edge consumes bytes, and answer true as soon as an accepting state is
// reached. A state seen a second time has therefore already failed and is
// skipped; that is what bounds the work by the number of states.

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

int wildness(std::string_view s) noexcept {
  if (s.find('$') != std::string_view::npos) return 2;
  if (s.find('*') != std::string_view::npos) return 1;
  return 0;
}

}  // namespace

bool it_intersect(std::string_view left, std::string_view right, ChunkMatch match) noexcept {
  detail::VisitedPairs visited;
  detail::PendingStack<WalkState, 32> pending;
  pending.push({{0, 0}, {0, 0}});
  auto branch_here = [&](const WalkState& later) {
    if (!visited.started()) visited.start(chunk_slots(left), chunk_slots(right));
    pending.push(later);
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
        branch_here({s.left, rs.rest});
        s.left = ls.rest;
      } else if (rs.chunk == kDoubleStar) {
        if (rs.rest.pos == right.size()) return true;
        branch_here({ls.rest, s.right});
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

bool star_dsl_intersect(std::string_view left, std::string_view right) noexcept {
  if (left.find('$') == std::string_view::npos && right.find('$') == std::string_view::npos) {
    return left == right;
  }
  detail::VisitedPairs visited;
  detail::PendingStack<ChunkState, 32> pending;
  pending.push({0, 0});
  auto branch_here = [&](const ChunkState& later) {
    if (!visited.started()) visited.start(left.size() + 1, right.size() + 1);
    pending.push(later);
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
        branch_here({s.left, s.right + dollar_star_len(r)});
        s.left += dollar_star_len(l);
      } else if (l_wild) {
        if (l == kDollarStar) return true;
        // First let the `$*` match nothing; failing that, let it eat one byte.
        branch_here({s.left, s.right + 1});
        s.left += dollar_star_len(l);
      } else if (r_wild) {
        if (r == kDollarStar) return true;
        branch_here({s.left + 1, s.right});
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
