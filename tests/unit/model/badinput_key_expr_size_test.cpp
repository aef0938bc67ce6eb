// Key expressions of 64 KiB: validation and intersection give the right
// answers without a blow-up in memory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/key_expr/borrowed.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/peak_rss.hpp"

namespace kb {
namespace {

constexpr std::size_t k64KiB = 64 * 1024;

// `unit` joined by `sep` until the text reaches `size` bytes.
std::string fill(std::string_view unit, std::string_view sep, std::size_t size) {
  std::string s(unit);
  while (s.size() + sep.size() + unit.size() <= size) {
    s += sep;
    s += unit;
  }
  return s;
}

keyexpr valid(const std::string& s) {
  auto k = keyexpr::try_from(s);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().to_string().substr(0, 200));
  return k ? *k : *keyexpr::try_from("invalid");
}

TEST(BadInputKeyExprSize, ValidationAtTheEndOfA64KiBText) {
  const std::string body = fill("chunk", "/", k64KiB - 8);
  struct Case {
    std::string text;
    std::optional<std::int8_t> code;  // none: valid
  };
  const std::vector<Case> cases = {
      {body, std::nullopt},
      {std::string(k64KiB, 'x'), std::nullopt},
      {fill("$*a", "", k64KiB), std::nullopt},
      {fill("*", "/", k64KiB), std::nullopt},
      {body + "/", -4},
      {body + "//x", -4},
      {body + "/a#", -7},
      {body + "/**/*", -2},
      {body + "/a$", -8},
      {fill("$*a", "", k64KiB) + "$*$*", -6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() - 16));
    auto k = keyexpr::try_from(c.text);
    if (!c.code) {
      EXPECT_TRUE(k.has_value()) << k.error().to_string().substr(0, 200);
      continue;
    }
    ASSERT_FALSE(k.has_value());
    const ZError* z = k.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->code.get(), *c.code);
  }
}

struct Pair {
  std::string name, left, right;
  bool intersects;
};

// The object store keeps names of at most 1 KiB, so a query of 64 KiB meets
// listed keys of about that size; literal operands are 64 KiB on both sides.
constexpr std::size_t kLongestName = 1024;

std::vector<Pair> large_pairs() {
  const std::string literal = fill("abc", "/", k64KiB);
  std::string other = literal;
  other.back() = 'x';
  const std::string a_chunks = fill("a", "/", kLongestName);
  const std::string stars_a = fill("**/a", "/", k64KiB);
  const std::string long_chunk(kLongestName, 'a');
  const std::string dollars_a = fill("$*a", "", k64KiB);
  // Two chunks of 60 KB with a `$*` every third byte: a table over their
  // pairs of positions would take 450 MB.
  constexpr std::size_t k60KB = 60'000;
  const std::string dollars_60k = fill("$*a", "", k60KB);
  const std::string a_dollars_60k = fill("a$*", "", k60KB);
  return {
      {"two 60 KB dollar-star chunks", dollars_60k, a_dollars_60k, true},
      {"two 60 KB dollar-star chunks, one starting with b", "b" + dollars_60k, a_dollars_60k, false},
      {"two 60 KB dollar-star chunks ending with b and a", dollars_60k + "b", a_dollars_60k + "a", false},
      {"60 KB dollar-star chunks under double stars", "**/" + dollars_60k + "/**",
       "x/" + a_dollars_60k, true},
      {"equal literals", literal, literal, true},
      {"literals differing in the last byte", literal, other, false},
      {"double star and literal", "**", literal, true},
      {"stars and a chunks", fill("**/a", "/", kLongestName) + "/**", a_chunks, true},
      {"stars longer than the key", stars_a + "/**", a_chunks, false},
      {"stars ending in b and a chunks", stars_a + "/**/b", a_chunks, false},
      {"stars and a chunks ending in b", stars_a + "/**/b", a_chunks + "/b", false},
      {"short stars and a chunks ending in b", fill("**/a", "/", kLongestName / 2) + "/**/b", a_chunks + "/b", true},
      {"many dollar stars and a long chunk", fill("$*a", "", kLongestName), long_chunk, true},
      {"many dollar stars longer than the chunk", dollars_a, long_chunk, false},
      {"many dollar stars then b and a long chunk", dollars_a + "$*b", long_chunk, false},
      {"long chunk then b and dollar stars then b", long_chunk + "b", fill("$*a", "", kLongestName / 2) + "$*b", true},
  };
}

// Each answer is known by construction, and no intersection allocates: it
// cannot fail for want of memory.
TEST(BadInputKeyExprSize, IntersectionOf64KiBOperands) {
  for (const auto& p : large_pairs()) {
    SCOPED_TRACE(p.name);
    const keyexpr l = valid(p.left);
    const keyexpr r = valid(p.right);
    const bool reset = test::reset_peak_rss();
    const std::size_t before = test::current_rss_bytes();
    std::size_t allocations = 0;
    {
      test_support::AllocationCounter counter;
      EXPECT_EQ(l.intersects(r), p.intersects);
      EXPECT_EQ(r.intersects(l), p.intersects);
      allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    const std::size_t growth = test::peak_rss_growth_since(before);
    RecordProperty(p.name + " rss growth", std::to_string(growth));
    if (reset && test::kPeakRssReflectsBuffers) EXPECT_LT(growth, 64u << 20) << "peak RSS grew by " << growth;
  }
}

}  // namespace
}  // namespace kb
