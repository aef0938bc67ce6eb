/*
 * Checks the key expression intersection code against the plain backtracking matchers from the
 * test support header, using generated input instead of a hand-written table. Two tests draw
 * seeded random canonical expressions and compare the full cross product of a left and a right
 * list. The last one enumerates short chunks exhaustively and compares each ordered pair of them.
 * Where yes and no answers are counted, both must reach a minimum share.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/key_expr/borrowed.hpp"
#include "model/key_expr/intersect/classical.hpp"
#include "tests/support/literal_intersect.hpp"

namespace kb {
namespace {

// Small canonical expressions built from chunks that exercise every branch of
// both searches; non-canonical joins (`**/**`, `**/*`) are filtered out.
std::vector<std::string> generate_canonical(std::size_t count, std::uint32_t seed) {
  static const char* const kChunks[] = {"a",   "b",   "ab",    "ba",   "*",     "**",
                                        "a$*", "$*a", "$*b",   "a$*b", "$*a$*", "b$*a$*b",
                                        "aa",  "$*ab", "a$*a", "b$*"};
  // The standard fixes the output of mt19937 for a given seed, and the raw values are used without
  // a library-defined distribution, so a failing pair can be reproduced from its seed.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  // Counts accepted texts, not attempts: a rejected draw is simply drawn again. Duplicates are
  // kept.
  while (out.size() < count) {
    const std::size_t chunks = 1 + rng() % 5;
    std::string text;
    for (std::size_t i = 0; i < chunks; ++i) {
      if (i > 0) text += '/';
      text += kChunks[rng() % std::size(kChunks)];
    }
    // The parse result is a view over text, and nothing but has_value() is read from it, so moving
    // the string afterwards leaves no view in use.
    if (keyexpr::try_from(text).has_value()) out.push_back(std::move(text));
  }
  return out;
}

TEST(KeyExprIntersectDiff, AgreesWithPlainBacktrackingOnManySmallPairs) {
  const std::vector<std::string> left = generate_canonical(400, 7);
  const std::vector<std::string> right = generate_canonical(400, 11);
  std::size_t intersecting = 0;
  for (const auto& l : left) {
    for (const auto& r : right) {
      const keyexpr lk = keyexpr::from_str_unchecked(l);
      const keyexpr rk = keyexpr::from_str_unchecked(r);
      const bool fast = lk.intersects(rk);
      ASSERT_EQ(fast, test_support::literal_intersect(l, r)) << l << "  vs  " << r;
      // Intersection is symmetric, so swapping the operands must not change the answer.
      ASSERT_EQ(fast, rk.intersects(lk)) << l << "  vs  " << r;
      intersecting += fast ? 1 : 0;
    }
    // The cross product pairs a text with itself only if both lists happen to contain it, so that
    // case gets its own check.
    ASSERT_TRUE(keyexpr::from_str_unchecked(l).intersects(keyexpr::from_str_unchecked(l))) << l;
  }
  // Both answers must be well represented, or the comparison proves little.
  const std::size_t total = left.size() * right.size();
  // With 400 texts a side there are 160000 pairs, so the count must lie strictly between 8000 and
  // 152000.
  EXPECT_GT(intersecting, total / 20);
  EXPECT_LT(intersecting, total - total / 20);
}

// The in-place segment match answers for operands too large for the search's
// table; on small ones it must give the search's answers exactly.
TEST(KeyExprIntersectDiff, InPlaceWalkAgreesWithPlainBacktracking) {
  const std::vector<std::string> left = generate_canonical(300, 13);
  const std::vector<std::string> right = generate_canonical(300, 17);
  for (const auto& l : left) {
    for (const auto& r : right) {
      const bool literal = test_support::literal_it_intersect(l, r, true);
      ASSERT_EQ(key_expr::it_intersect_in_place(l, r, key_expr::ChunkMatch::kPattern), literal)
          << l << "  vs  " << r;
      // The plain mode does not look inside chunks, so it can match the reference only when
      // neither side holds a `$*`.
      if (l.find('$') == std::string::npos && r.find('$') == std::string::npos) {
        ASSERT_EQ(key_expr::it_intersect_in_place(l, r, key_expr::ChunkMatch::kPlain), literal)
            << l << "  vs  " << r;
      }
    }
  }
}

// Every chunk of up to five tokens from a, b and `$*` (never two `$*` in a row).
std::vector<std::string> all_small_chunks() {
  std::vector<std::string> out;
  std::vector<std::string> frontier = {""};
  // Each pass extends the previous frontier by one token and appends the result, so the empty seed
  // never reaches the output. The passes add 3, 8, 22, 60 and 164 chunks, 257 in total.
  for (int length = 0; length < 5; ++length) {
    std::vector<std::string> next;
    for (const auto& c : frontier) {
      for (const char* token : {"a", "b", "$*"}) {
        if (std::string_view(token) == "$*" && c.ends_with("$*")) continue;
        next.push_back(c + token);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  return out;
}

TEST(KeyExprIntersectDiff, InPlaceChunkMatchAgreesWithPlainBacktracking) {
  const std::vector<std::string> chunks = all_small_chunks();
  std::size_t intersecting = 0;
  for (const auto& l : chunks) {
    for (const auto& r : chunks) {
      const bool literal = test_support::literal_star_dsl_intersect(l, r);
      // The chunk matcher gets raw text, so a lone `$*` is a legal operand here although a key
      // expression may not contain it.
      ASSERT_EQ(key_expr::star_dsl_intersect_in_place(l, r), literal) << l << "  vs  " << r;
      intersecting += literal ? 1 : 0;
    }
  }
  const std::size_t total = chunks.size() * chunks.size();
  EXPECT_GT(intersecting, total / 20);
  EXPECT_LT(intersecting, total - total / 20);
}

}  // namespace
}  // namespace kb
