/*
 * Covers the three key expression types around the validator: the borrowed view, the owned text
 * with shared bytes, and the handle that can hold either, with or without wire information.
 * Sharing is proved by comparing data pointers, since equal text alone would not tell a view from
 * a copy. The other tests fix how the types print and which error they report for bad text.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/key_expr/borrowed.hpp"

namespace kb {
namespace {

// Unwraps the parse result directly, so it is meant for text that is known to be canonical.
OwnedKeyExpr owned(const char* text) { return OwnedKeyExpr::try_from(text).value(); }

TEST(KeyExprTypes, IsWildWhenTextHasAStar) {
  const std::pair<const char*, bool> cases[] = {
      {"a/*", true}, {"a/**", true}, {"a$*b", true}, {"a/b", false}, {"a", false},
  };
  for (const auto& [text, wild] : cases) {
    EXPECT_EQ(keyexpr::from_str_unchecked(text).is_wild(), wild) << text;
  }
}

// The owned type pads `a/b` with 17 fill characters to reach width 20. The view and the handle
// print the bare text whatever the width, even when the handle was built from an owned value.
TEST(KeyExprTypes, PrintingHonoursWidthOnlyForOwned) {
  const OwnedKeyExpr o = owned("a/b");
  EXPECT_EQ(fmt::format("{:20}", o.borrow()), "a/b");
  EXPECT_EQ(fmt::format("{:*>20}", o.borrow()), "a/b");
  EXPECT_EQ(fmt::format("{:20}", o), "a/b                 ");
  EXPECT_EQ(fmt::format("{:*>20}", o), "*****************a/b");
  EXPECT_EQ(fmt::format("{:20}", KeyExpr(o)), "a/b");
  EXPECT_EQ(fmt::format("{}", KeyExpr(o)), "a/b");
}

TEST(KeyExprTypes, DebugStringIsAQuotedEscapedLiteral) {
  EXPECT_EQ(owned("a/b").debug_string(), "\"a/b\"");
  EXPECT_EQ(owned("say \"hi\"/back\\slash").debug_string(),
            "\"say \\\"hi\\\"/back\\\\slash\"");
  EXPECT_EQ(owned("tab\there/nl\nx/\x01").debug_string(), "\"tab\\there/nl\\nx/\\u{1}\"");
  EXPECT_EQ(owned("caf\xc3\xa9").debug_string(), "\"caf\xc3\xa9\"");
}

TEST(KeyExprTypes, OwnedCopiesBytesOnceAndCopiesShareThem) {
  std::string text = "demo/a/b";
  const OwnedKeyExpr a = OwnedKeyExpr::try_from(text).value();
  // A different address shows that parsing made its own copy. Equal addresses further down show
  // that copying or viewing the owned value makes no second one.
  EXPECT_NE(a.as_str().data(), text.data());
  EXPECT_EQ(a.as_str(), "demo/a/b");
  const OwnedKeyExpr b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(b.as_str().data(), a.as_str().data());
  const keyexpr view = a;
  EXPECT_EQ(view.as_str().data(), a.as_str().data());
  EXPECT_EQ(a, b);
}

TEST(KeyExprTypes, OwnedAndHandleFailWithTheValidatorsError) {
  for (const char* text : {"a//b", "**/*", "a$"}) {
    const auto expected = keyexpr::try_from(text);
    const auto o = OwnedKeyExpr::try_from(text);
    const auto k = KeyExpr::try_from(text);
    ASSERT_FALSE(expected.has_value());
    ASSERT_FALSE(o.has_value());
    ASSERT_FALSE(k.has_value());
    // The printed error includes the source location, so equal strings mean that the wrappers pass
    // on the validator's error and do not raise their own.
    EXPECT_EQ(o.error().to_string(), expected.error().to_string());
    EXPECT_EQ(k.error().to_string(), expected.error().to_string());
    EXPECT_EQ(k.error().as<ZError>()->code, expected.error().as<ZError>()->code);
  }
}

TEST(KeyExprTypes, HandleReadsTheKeyOfEveryForm) {
  const std::string text = "demo/**";
  const keyexpr view = keyexpr::from_str_unchecked(text);
  const OwnedKeyExpr o = owned("demo/**");
  const KeyExprWireInfo info{42, 7};
  // The order matters: the loop expects the first two forms to point into text and the last two
  // into the bytes held by o. The wire information must not affect the key that is read.
  const KeyExpr forms[] = {
      KeyExpr(KeyExpr::Form(KeyExpr::Borrowed{view})),
      KeyExpr(KeyExpr::Form(KeyExpr::BorrowedWire{view, info})),
      KeyExpr(KeyExpr::Form(KeyExpr::Owned{o})),
      KeyExpr(KeyExpr::Form(KeyExpr::OwnedWire{o, info})),
  };
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    const KeyExpr& k = forms[i];
    const char* expected_bytes = i < 2 ? text.data() : o.as_str().data();
    EXPECT_EQ(k.as_keyexpr().as_str().data(), expected_bytes) << i;
    EXPECT_EQ((*k).as_str(), "demo/**") << i;
    EXPECT_EQ(k.as_ref().as_str().data(), expected_bytes) << i;
    EXPECT_EQ(k.as_str(), "demo/**") << i;
  }
  const auto parsed = KeyExpr::try_from("x/y").value();
  // Parsing through the handle yields the owning form, so the result does not depend on the
  // argument's bytes.
  EXPECT_TRUE(std::holds_alternative<KeyExpr::Owned>(parsed.form()));
  EXPECT_EQ(parsed.as_str(), "x/y");
}

}  // namespace
}  // namespace kb
