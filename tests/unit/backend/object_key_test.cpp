/*
 * Checks the mapping between key expressions and the names of objects in a bucket, in both
 * directions. Going out, from_key_expr strips the optional prefix and into_object_name yields the
 * name; coming back, for_listed_object takes a listed name and into_key_expr puts the prefix on
 * again. Tables of cases cover the accepted inputs, and single tests cover the refused ones and
 * the round trip.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/backend/object_key.hpp"

namespace kb::backend {
namespace {

// The text must be a valid key expression, as the result is dereferenced after the check.
KeyExpr ke(const char* s) {
  auto r = KeyExpr::try_from(s);
  EXPECT_TRUE(r.has_value()) << s;
  return std::move(*r);
}

// key and object_name differ when there is no prefix: "a/b" keeps that key but is stored as
// "/a/b".
struct ToObjectCase {
  std::optional<std::string> prefix;
  const char* key_expr;
  const char* key;
  const char* object_name;
  const char* printed;
};

class S3KeyToObject : public ::testing::TestWithParam<ToObjectCase> {};

TEST_P(S3KeyToObject, MapsKeyExpressionToObjectName) {
  const auto& c = GetParam();
  auto k = ObjectKey::from_key_expr(c.prefix, ke(c.key_expr));
  ASSERT_TRUE(k.has_value()) << k.error().to_string();
  EXPECT_EQ(k->prefix, c.prefix);
  EXPECT_EQ(k->key, c.key);
  EXPECT_EQ(fmt::format("{}", *k), c.printed);
  // Comes last because it consumes the key, which the checks above still read.
  EXPECT_EQ(std::move(*k).into_object_name(), c.object_name);
}

// The prefix is stripped once, so "demo/demo/x" leaves "demo/x". A key equal to the prefix leaves
// an empty key, printed as "demo/".
INSTANTIATE_TEST_SUITE_P(
    Cases, S3KeyToObject,
    ::testing::Values(ToObjectCase{"demo", "demo/a/b", "a/b", "a/b", "demo/a/b"},
                      ToObjectCase{std::nullopt, "a/b", "a/b", "/a/b", "a/b"},
                      ToObjectCase{"demo", "demo/demo/x", "demo/x", "demo/x", "demo/demo/x"},
                      ToObjectCase{"demo", "demo", "", "", "demo/"},
                      ToObjectCase{"demo/ex", "demo/ex/x", "x", "x", "demo/ex/x"}));

// A shared beginning is not enough: "demox" and "demo2/x" start with "demo" but no slash follows
// it. "Demo/a" shows that case counts.
TEST(S3KeyTest, RefusesKeysOutsideThePrefixOrNotAtAChunkBoundary) {
  for (const char* k : {"other/a", "Demo/a", "dem", "demo2/x", "demox"}) {
    auto r = ObjectKey::from_key_expr(std::string("demo"), ke(k));
    ASSERT_FALSE(r.has_value()) << k;
    const auto* z = r.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->message, "Received a Sample not starting with path_prefix 'demo'");
    EXPECT_EQ(z->file, "src/backend/object_key.cpp");
    EXPECT_EQ(z->code.get(), -128);
    EXPECT_EQ(z->cause, nullptr);
  }
}

struct FromListedCase {
  std::optional<std::string> prefix;
  const char* object_name;
  const char* key_expr;
};

class S3KeyFromListed : public ::testing::TestWithParam<FromListedCase> {};

TEST_P(S3KeyFromListed, MapsObjectNameBackToKeyExpression) {
  const auto& c = GetParam();
  auto r = ObjectKey::for_listed_object(c.prefix, c.object_name).into_key_expr();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->as_str(), c.key_expr);
}

// Leading slashes are dropped before the prefix is joined, so "//x" gives "demo/x". A listed name
// that itself begins with "demo/" still gets the prefix.
INSTANTIATE_TEST_SUITE_P(Cases, S3KeyFromListed,
                         ::testing::Values(FromListedCase{"demo", "a/b", "demo/a/b"},
                                           FromListedCase{"demo", "/a/b", "demo/a/b"},
                                           FromListedCase{"demo", "//x", "demo/x"},
                                           FromListedCase{"demo", "demo/x", "demo/demo/x"},
                                           FromListedCase{std::nullopt, "/a/b", "a/b"},
                                           FromListedCase{std::nullopt, "a/b", "a/b"}));

TEST(S3KeyTest, ListedNameThatIsNoKeyExpressionFailsWithValidatorError) {
  for (auto [name, formed] : {std::pair{"x/", "demo/x/"}, std::pair{"a//b", "demo/a//b"},
                              std::pair{"a#b", "demo/a#b"}, std::pair{"q?", "demo/q?"}}) {
    auto r = ObjectKey::for_listed_object(std::string("demo"), name).into_key_expr();
    ASSERT_FALSE(r.has_value()) << name;
    // The error must quote the joined key, not the bare name: for "x/" it holds `demo/x/` in
    // backticks.
    EXPECT_NE(r.error().to_string().find(fmt::format("`{}`", formed)), std::string::npos)
        << r.error().to_string();
  }
}

// Without a prefix "demo/a" travels as "/demo/a", with one as "a"; both must come back as the same
// text.
TEST(S3KeyTest, RoundTripsWithAndWithoutPrefix) {
  for (auto prefix : {std::optional<std::string>("demo"), std::optional<std::string>()}) {
    for (const char* k : {"demo/a", "demo/a/b/c", "demo/x y/+%/é"}) {
      auto key = ObjectKey::from_key_expr(prefix, ke(k));
      ASSERT_TRUE(key.has_value());
      auto name = std::move(*key).into_object_name();
      auto back = ObjectKey::for_listed_object(prefix, name).into_key_expr();
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->as_str(), k);
    }
  }
}

}  // namespace
}  // namespace kb::backend
