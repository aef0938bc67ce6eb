// The production intersector and a plain backtracking search give the same
// answer on every pair of small operands (the input's two lines), canonical or
// not; the search is exponential, hence the size limit. On canonical operands
// the in-place segment match, which answers for operands too large for the
// search's table, must agree too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/key_expr/borrowed.hpp"
#include "model/key_expr/intersect/classical.hpp"
#include "tests/support/literal_intersect.hpp"

namespace {
constexpr std::size_t kMaxOperand = 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view left = input.substr(0, newline);
  const std::string_view right = input.substr(newline + 1);
  if (left.size() > kMaxOperand || right.size() > kMaxOperand) return 0;
  const bool fast =
      kb::keyexpr::from_str_unchecked(left).intersects(kb::keyexpr::from_str_unchecked(right));
  if (fast != kb::test_support::literal_intersect(left, right)) std::abort();

  if (!kb::keyexpr::try_from(left) || !kb::keyexpr::try_from(right)) return 0;
  using kb::key_expr::ChunkMatch;
  const bool dollar =
      left.find('$') != std::string_view::npos || right.find('$') != std::string_view::npos;
  const bool in_place = kb::key_expr::it_intersect_in_place(
      left, right, dollar ? ChunkMatch::kPattern : ChunkMatch::kPlain);
  if (in_place != kb::test_support::literal_it_intersect(left, right, dollar)) std::abort();
  if (left.find('/') == std::string_view::npos && right.find('/') == std::string_view::npos &&
      kb::key_expr::star_dsl_intersect_in_place(left, right) !=
          kb::test_support::literal_star_dsl_intersect(left, right)) {
    std::abort();
  }
  return 0;
}
