// Prefix-scoped listings give the same answer as the whole bucket filtered:
// listing_prefixes against a simulated ListObjectsV2 over generated buckets.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "src/client/listed_names.hpp"
#include "src/utils/s3_key.hpp"
#include "tests/support/fake_listing.hpp"

namespace kb::s3 {
namespace {

using Names = std::vector<std::string>;

keyexpr ke(std::string_view text) {
  auto checked = keyexpr::try_from(text);
  if (!checked) {
    ADD_FAILURE() << "not a key expression: " << text;
    return keyexpr::from_str_unchecked("not/canonical");
  }
  return *checked;
}

Names answer_of(const std::optional<std::string>& prefix, keyexpr query, const Names& listed) {
  Names out;
  for (const auto& name : listed) {
    auto answers = listed_name_answers(prefix, query, name);
    if (answers && *answers) out.push_back(name);
  }
  return out;
}

Names whole_bucket_answer(const test::BucketNames& bucket, const std::optional<std::string>& prefix,
                          keyexpr query) {
  return answer_of(prefix, query, test::names_with_prefix(bucket, ""));
}

// Not sorted: a name listed twice shows as a duplicate.
Names scoped_answer(const test::BucketNames& bucket, const std::optional<std::string>& prefix,
                    keyexpr query) {
  Names out;
  for (const auto& p : listing_prefixes(prefix, query)) {
    Names part = answer_of(prefix, query, test::names_with_prefix(bucket, p));
    out.insert(out.end(), part.begin(), part.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListingPrefixes, FollowTheHeadThroughEveryNameForm) {
  struct Case {
    std::optional<std::string> prefix;
    std::string query;
    Names head_forms;     // listed first
    std::size_t wild = 0;  // then the places a wild name can sort before the head ends
  };
  const std::vector<Case> cases = {
      {std::nullopt, "a/b/*", {"/a/b/", "a/b/", "//"}, 12},
      // Every '$' position of the head, '*' at its three chunk starts.
      {std::nullopt, "big/s/a00000$*", {"/big/s/a00000", "big/s/a00000", "//"}, 2 * (12 + 3)},
      // `**` may match no chunk: a/** names a itself.
      {std::nullopt, "a/**", {"/a", "a", "//"}, 4},
      {std::nullopt, "a/**/c", {"/a", "a", "//"}, 4},
      {std::nullopt, "**/c", {""}},
      {std::nullopt, "*", {""}},
      {std::nullopt, "$*a", {""}},
      {"demo", "demo/x/a$*", {"x/a", "/x/a", "//"}, 10},
      {"demo", "demo/**", {""}},
      {"demo", "de$*", {""}},
      {"demo", "other/**", {}},
      {"demo", "demo2/*", {}},
      {"*/-", "a/*", {""}},
      // A long head is listed up to where its wild-name places run out.
      {std::nullopt, "k/" + std::string(100, 'x') + "/*",
       {"/k/" + std::string(28, 'x'), "k/" + std::string(28, 'x'), "//"}, kMaxWildNamePlaces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Names got = listing_prefixes(c.prefix, ke(c.query));
    ASSERT_EQ(got.size(), c.head_forms.size() + c.wild) << testing::PrintToString(got);
    EXPECT_EQ(Names(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.head_forms.size())), c.head_forms);
    for (std::size_t i = c.head_forms.size(); i < got.size(); ++i) {
      EXPECT_TRUE(got[i].ends_with('$') || got[i].ends_with('*')) << got[i];
    }
  }
}

TEST(ListingPrefixes, AHeadOfAnyLengthCostsBoundedListingsAndKeepsItsAnswer) {
  const std::string head = "k/" + std::string(64 * 1024, 'x');
  test::BucketNames bucket;
  // Wild names sort both inside the listed head and at places past it.
  const Names names = {head + "/a", head.substr(0, 40) + "/b", head.substr(0, 20) + "$*/a",
                       head.substr(0, 4000) + "$*/a", "k/*/a", "k/y/a"};
  for (const auto& name : names) {
    bucket.insert(name);
    bucket.insert("/" + name);
  }
  const std::string query = head + "/*";
  const Names prefixes = listing_prefixes(std::nullopt, ke(query));
  EXPECT_LE(prefixes.size(), kMaxWildNamePlaces + 3);
  const Names whole = whole_bucket_answer(bucket, std::nullopt, ke(query));
  EXPECT_EQ(whole.size(), 8u);
  EXPECT_EQ(scoped_answer(bucket, std::nullopt, ke(query)), whole);
}

TEST(ListedNames, NamesThatCanBeNoSampleKeyAreRefused) {
  const keyexpr all = ke("**");
  for (std::string name : {std::string("x\0y", 3), std::string("/a/$*"), std::string("x/"),
                           std::string("q#1")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(listed_name_answers(std::nullopt, all, name));
  }
  auto inside = listed_name_answers("demo", ke("demo/a/*"), "//a/b");
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_TRUE(*inside);
  auto wild = listed_name_answers("demo", ke("demo/a/b"), "*/b");
  ASSERT_TRUE(wild) << wild.error().to_string();
  EXPECT_TRUE(*wild);
  auto outside = listed_name_answers("demo", ke("demo/a/*"), "a");
  ASSERT_TRUE(outside) << outside.error().to_string();
  EXPECT_FALSE(*outside);
}

// Names as other tools write them: leading '/', names equal to a prefix of
// others, unicode, names that cannot be keys and names with wildcards.
std::string random_name(std::mt19937& rng) {
  static const std::vector<std::string> chunks = {"a", "b", "ab", "a0", "demo", "x", "é", "日本",
                                                  "*", "**", "a$*", "#", "", "a b", "~"};
  std::uniform_int_distribution<int> slashes(0, 3), length(1, 4);
  std::uniform_int_distribution<std::size_t> pick(0, chunks.size() - 1);
  std::string name(static_cast<std::size_t>(std::max(0, slashes(rng) - 1)), '/');
  const int n = length(rng);
  for (int i = 0; i < n; ++i) name += (i ? "/" : "") + chunks[pick(rng)];
  if (slashes(rng) == 3) name += '/';
  return name;
}

std::optional<std::string> random_query(std::mt19937& rng) {
  static const std::vector<std::string> chunks = {"a", "b", "ab", "a0", "demo", "x", "é",
                                                  "*", "**", "a$*", "$*b", "$*"};
  std::uniform_int_distribution<int> length(1, 4);
  std::uniform_int_distribution<std::size_t> pick(0, chunks.size() - 1);
  std::string text;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) text += (i ? "/" : "") + chunks[pick(rng)];
  auto checked = keyexpr::try_from(text);
  // Canonical texts only, as a query's always is.
  if (!checked || !checked->is_wild()) return std::nullopt;
  return text;
}

TEST(ListingPrefixes, ScopedAnswersEqualWholeBucketAnswers) {
  std::mt19937 rng(20261224);
  const std::vector<std::optional<std::string>> path_prefixes = {std::nullopt, "demo", "demo/a", "x", "*/a"};
  std::size_t matched = 0, compared = 0;
  for (int b = 0; b < 300; ++b) {
    test::BucketNames bucket;
    for (int i = 0; i < 40; ++i) bucket.insert(random_name(rng));
    for (int q = 0; q < 40; ++q) {
      auto text = random_query(rng);
      if (!text) continue;
      for (const auto& prefix : path_prefixes) {
        // A query outside the prefix: the storage's key expression ends it.
        const std::string query = prefix && rng() % 2 ? *prefix + "/" + *text : *text;
        SCOPED_TRACE(fmt::format("bucket {} query {} prefix {}", b, query, prefix.value_or("-")));
        const keyexpr k = ke(query);
        const Names whole = whole_bucket_answer(bucket, prefix, k);
        ASSERT_EQ(scoped_answer(bucket, prefix, k), whole);
        matched += whole.size();
        ++compared;
      }
    }
  }
  // The generators must reach matches, or the equality says nothing.
  EXPECT_GT(matched, compared);
}

}  // namespace
}  // namespace kb::s3
