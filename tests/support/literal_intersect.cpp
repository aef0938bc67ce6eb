/*
 * Decides whether two key expressions have a common match by trying the ways a wildcard can be
 * spent. literal_intersect settles the plain cases and picks the mode, literal_it_intersect walks
 * both operands chunk by chunk between slashes, and literal_star_dsl_intersect compares two chunks
 * character by character when "$*" may occur.
 */
#include "tests/support/literal_intersect.hpp"

#include <algorithm>
#include <utility>

namespace kb::test_support {

namespace {

std::pair<std::string_view, std::string_view> split(std::string_view s) noexcept {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {s, {}};
  return {s.substr(0, slash), s.substr(slash + 1)};
}

std::string_view drop_dollar_star(std::string_view s) noexcept {
  // The clamp matters for a lone "$": substr past the end would throw out of a noexcept function.
  return s.substr(std::min<std::size_t>(2, s.size()));
}

}  // namespace

bool literal_star_dsl_intersect(std::string_view l, std::string_view r) noexcept {
  while (!l.empty() && !r.empty()) {
    const bool lw = l.front() == '$';
    const bool rw = r.front() == '$';
    if (lw && rw) {
      if (l == "$*" || r == "$*") return true;
      // Either this "$*" matches nothing more, tried by recursion, or the loop goes on. For "$*c"
      // and "b$*", "c" against "b$*" fails, then the wildcard takes "b" and the remaining "$*"
      // gives true.
      if (literal_star_dsl_intersect(drop_dollar_star(l), r)) return true;
      r = drop_dollar_star(r);
    } else if (lw) {
      if (l == "$*") return true;
      if (literal_star_dsl_intersect(drop_dollar_star(l), r)) return true;
      r.remove_prefix(1);
    } else if (rw) {
      if (r == "$*") return true;
      if (literal_star_dsl_intersect(l, drop_dollar_star(r))) return true;
      l.remove_prefix(1);
    } else {
      if (l.front() != r.front()) return false;
      l.remove_prefix(1);
      r.remove_prefix(1);
    }
  }
  return (l.empty() && r.empty()) || l == "$*" || r == "$*";
}

bool literal_it_intersect(std::string_view l, std::string_view r, bool pattern) noexcept {
  while (!l.empty() && !r.empty()) {
    const auto [lc, lrest] = split(l);
    const auto [rc, rrest] = split(r);
    if (lc == "**") {
      if (lrest.empty()) return true;
      if (literal_it_intersect(lrest, r, pattern)) return true;
      r = rrest;
    } else if (rc == "**") {
      if (rrest.empty()) return true;
      if (literal_it_intersect(l, rrest, pattern)) return true;
      l = lrest;
    } else if (lc == rc || lc == "*" || rc == "*" ||
               (pattern && literal_star_dsl_intersect(lc, rc))) {
      l = lrest;
      r = rrest;
    } else {
      return false;
    }
  }
  return (l.empty() || l == "**") && (r.empty() || r == "**");
}

bool literal_intersect(std::string_view l, std::string_view r) noexcept {
  if (l == r) return true;
  auto wildness = [](std::string_view s) {
    if (s.find('$') != std::string_view::npos) return 2;
    if (s.find('*') != std::string_view::npos) return 1;
    return 0;
  };
  const int combined = wildness(l) | wildness(r);
  if (combined == 0) return false;
  // Only 1 means that neither side has a "$"; 2 or 3 turns the character comparison on.
  return literal_it_intersect(l, r, combined != 1);
}

}  // namespace kb::test_support
