/*
 * Pins down intersection with hand-written cases at three levels: whole key expressions, the
 * chunk-by-chunk walk in its plain and pattern modes, and the matcher for a single chunk
 * containing `$*`. The whole-expression table also runs through the plain backtracking reference,
 * so that the reference is held to the same expected answers. Further tests cover operands that
 * would blow up a backtracking search, the absence of allocations on ordinary pairs, and operands
 * that are not canonical.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/key_expr/borrowed.hpp"
#include "model/key_expr/intersect/classical.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/literal_intersect.hpp"
#include "tests/support/repeat_joined.hpp"

namespace kb {
namespace {

struct IntersectCase {
  std::string left;
  std::string right;
  bool expected;
};

// Records a failure for non-canonical text but still returns an unchecked view, so the calling
// test runs on and reports the rest. The result borrows the bytes of text, so the caller's string
// must outlive it.
keyexpr canonical(const std::string& text) {
  auto r = keyexpr::try_from(text);
  EXPECT_TRUE(r.has_value()) << "not canonical: " << text;
  return r.value_or(keyexpr::from_str_unchecked(text));
}

TEST(KeyExprIntersect, AnswersEachPairEitherWayRound) {
  const IntersectCase cases[] = {
      {"a/b", "a/b", true},         {"a/b", "a/c", false},       {"a", "a/b", false},
      {"*", "a", true},             {"*", "a/b", false},         {"a/*", "a", false},
      {"**", "a", true},            {"**", "a/b/c", true},       {"**", "*/*", true},
      {"a/**", "a", true},          {"**/a", "a/**", true},      {"**/a", "b", false},
      {"a/*", "a/**", true},        {"a/**/c", "a/b/d/c", true}, {"a/**/c", "a/b/d", false},
      {"*/**", "a", true},          {"*/**", "**/b", true},      {"a/**/b/**", "**/c", true},
      {"a/**/b", "**/c", false},    {"a/*/c", "a/b/c", true},    {"a/*/c", "a/b/d", false},
      {"a$*", "ab", true},          {"a$*b", "b$*a", false},     {"a$*", "$*b", true},
      {"ab$*", "$*ba", true},       {"a$*b", "*", true},         {"a$*", "b/**", false},
      {"a$*", "a", true},           {"$*a$*", "bab", true},      {"$*a$*", "bbb", false},
      {"x$*y", "x$*z", false},      {"x$*y$*", "$*yz", true},    {"demo/a$*/c", "demo/*/c", true},
      {"demo/a$*/c", "**/ab/c", true}, {"demo/a$*/c", "**/ba/c", false},
      {"**/$*b", "a/**/c$*", true}, {"**/x$*", "y/**", true}, {"**/x$*", "y/z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + "  vs  " + c.right);
    const keyexpr l = canonical(c.left);
    const keyexpr r = canonical(c.right);
    EXPECT_EQ(l.intersects(r), c.expected);
    EXPECT_EQ(r.intersects(l), c.expected);
    EXPECT_EQ(test_support::literal_intersect(c.left, c.right), c.expected);
  }
}

TEST(KeyExprIntersect, StarDslMatchesRunsInsideOneChunk) {
  // The text between two stars may be found anywhere, but the ends are anchored. `a$*c$*e` meets
  // `abdce` by taking `bd` and then nothing for its stars, while `abdec` fails because it does not
  // end in e.
  const IntersectCase cases[] = {
      {"ab", "ab", true},     {"ab", "abc", false},    {"a$*", "abc", true},
      {"$*c", "abc", true},   {"$*d", "abc", false},   {"a$*c", "ac", true},
      {"a$*c$*e", "abcde", true}, {"a$*c$*e", "abdce", true}, {"a$*c$*e", "abdec", false}, {"$*a$*", "$*b$*", true},
      {"a$*", "b$*", false},  {"$*a", "$*b", false},   {"a$*b", "a$*c$*b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + "  vs  " + c.right);
    EXPECT_EQ(key_expr::star_dsl_intersect(c.left, c.right), c.expected);
    EXPECT_EQ(key_expr::star_dsl_intersect(c.right, c.left), c.expected);
  }
}

TEST(KeyExprIntersect, PlainAndPatternWalksAgreeWithoutDollars) {
  const IntersectCase cases[] = {
      {"a/*/c", "a/b/c", true}, {"**/c", "a/b/c", true}, {"a/**", "b/**", false},
      {"*/b/**", "a/*/c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + "  vs  " + c.right);
    // Without a `$` there is nothing to look for inside a chunk, so both modes must give the same
    // answer.
    EXPECT_EQ(key_expr::it_intersect(c.left, c.right, key_expr::ChunkMatch::kPlain), c.expected);
    EXPECT_EQ(key_expr::it_intersect(c.left, c.right, key_expr::ChunkMatch::kPattern), c.expected);
  }
  // Only the pattern walk looks inside chunks.
  EXPECT_FALSE(key_expr::it_intersect("a$*", "ab", key_expr::ChunkMatch::kPlain));
  EXPECT_TRUE(key_expr::it_intersect("a$*", "ab", key_expr::ChunkMatch::kPattern));
}

using test_support::repeat_joined;

// A backtracking walk takes exponential time on these; finishing at all is the test.
TEST(KeyExprIntersect, AdversarialOperandsGetTheRightAnswer) {
  const std::string many_a = repeat_joined("a", 200, "/");
  const std::string stars_then_b = repeat_joined("**/a", 20, "/") + "/**/b";
  const std::string stars_then_a = repeat_joined("**/a", 20, "/") + "/**";
  EXPECT_FALSE(canonical(stars_then_b).intersects(canonical(many_a)));
  EXPECT_FALSE(canonical(many_a).intersects(canonical(stars_then_b)));
  EXPECT_TRUE(canonical(stars_then_a).intersects(canonical(many_a)));
  // The concatenated string is a temporary that lives until the end of the full expression, long
  // enough for the view taken of it.
  EXPECT_TRUE(canonical(many_a + "/b").intersects(canonical(stars_then_b)));

  // The same trap inside one chunk: thirty `$*a` groups and a final `b` against 600 letters a. It
  // fails until a `b` is appended to the long chunk.
  const std::string long_chunk(600, 'a');
  const std::string dollars_then_b = repeat_joined("$*a", 30, "") + "$*b";
  EXPECT_FALSE(canonical(dollars_then_b).intersects(canonical(long_chunk)));
  EXPECT_TRUE(canonical(long_chunk + "b").intersects(canonical(dollars_then_b)));
  // Puts the chunk problem under the chunk walk: `**` takes `x`, and the two hard chunks then have
  // to be compared.
  EXPECT_FALSE(canonical("x/" + dollars_then_b).intersects(canonical("**/" + long_chunk)));
}

TEST(KeyExprIntersect, RealisticPairsAllocateNothing) {
  const std::pair<std::string, std::string> pairs[] = {
      {"demo/**", "demo/a/b"},
      {"a/*/c", "a/b/c"},
      {"demo/room$*/temp", "demo/room12/temp"},
      {"**/sensor$*/**", "site/3/sensor-7/x/y"},
  };
  for (const auto& [l, r] : pairs) {
    const keyexpr lk = canonical(l);
    const keyexpr rk = canonical(r);
    bool answer = false;
    std::size_t allocations = 0;
    {
      // The counter's scope holds just the intersection call. Parsing is done before it, and the
      // count is copied out before the expectations, whose own allocations would otherwise be
      // counted.
      test_support::AllocationCounter counter;
      answer = lk.intersects(rk);
      allocations = counter.count();
    }
    EXPECT_TRUE(answer) << l << " vs " << r;
    EXPECT_EQ(allocations, 0u) << l << " vs " << r;
  }
}

// Operands outside canonical form have no defined answer; they must still be
// read within bounds and return.
TEST(KeyExprIntersect, NonCanonicalOperandsStayInBounds) {
  const std::pair<const char*, const char*> pairs[] = {
      {"a$", "a$*"}, {"$", "$*"}, {"a//b", "**"}, {"/", "**/"}, {"$*$", "$$"}, {"", "**"},
  };
  for (const auto& [l, r] : pairs) {
    // The unchecked constructor is needed because the validator refuses texts such as `a$` and
    // `a//b`. The test asks for agreement with the reference, not for a particular answer.
    const bool forward = keyexpr::from_str_unchecked(l).intersects(keyexpr::from_str_unchecked(r));
    EXPECT_EQ(forward, test_support::literal_intersect(l, r)) << l << " vs " << r;
  }
}

}  // namespace
}  // namespace kb
