/*
 * Tests the parsing of selector parameters in two layers. The lower one splits form-urlencoded
 * text into decoded name and value pairs, keeping order, duplicates and malformed escapes. The
 * upper one reads boolean flags by name from such text and fails when a requested name occurs
 * twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/selector.hpp"

namespace kb {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencodedTest, SplitsDecodesAndKeepsInvalidEscapes) {
  struct Case {
    std::string text;
    Pairs pairs;
  };
  // Empty pieces between `&` are dropped, but a lone `=` is a pair of two empty strings. Only the
  // first `=` splits, so `a=b=c` has the value `b=c`. In `%%41` the first `%` is not followed by
  // two hex digits and stays, and the rest decodes to `A`. The NUL row gives its length explicitly
  // because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&a&&b=&", {{"a", ""}, {"b", ""}}},
      {"=", {{"", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%2B=%2b", {{"+", "+"}}},
      {"x=1&_any%6Be", {{"x", "1"}, {"_anyke", ""}}},
      {"%41%4a%4A=%3D%26", {{"AJJ", "=&"}}},
      {"%=%4&%zz=%g1", {{"%", "%4"}, {"%zz", "%g1"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%2", {{"a", "%2"}}},
      {"%%41", {{"%A", ""}}},
      {"a=%00b", {{"a", std::string("\0b", 2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencoded_parse(c.text), c.pairs);
  }
}

TEST(FormUrlencodedTest, DecodedBytesAreReadAsUtf8WithReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string name;
  };
  // A sequence cut short but valid so far becomes one replacement character: `%E2%82x` gives one,
  // then `x`. Bytes that cannot continue a sequence are replaced singly. A0 may not follow ED, so
  // the encoded surrogate gives three.
  const std::vector<Case> cases = {
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%EF%BB%BFa", "\xEF\xBB\xBF" "a"},  // a byte-order mark is kept
      {"%FF", fffd},
      {"a%C3", "a" + fffd},
      {"%E2%82x", fffd + "x"},
      {"%C0%AF", fffd + fffd},
      {"%ED%A0%80", fffd + fffd + fffd},  // an encoded surrogate
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"%E2%82%C3%A9", fffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form_urlencoded_parse(c.text), (Pairs{{c.name, ""}}));
  }
}

TEST(ParametersTest, AnykeFlagFromItsDecodedValue) {
  struct Case {
    std::string text;
    bool set;
  };
  // The comparison with `false` is exact and follows decoding: `fals%65` clears the flag, while
  // `false+` decodes to a trailing space and sets it. A missing name gives false.
  const std::vector<Case> cases = {
      {"", false},
      {"_anyke", true},
      {"_anyke=", true},
      {"_anyke=true", true},
      {"_anyke=false", false},
      {"_anyke=False", true},
      {"_anyke=fals%65", false},
      {"_anyke=false+", true},
      {"x=1&_any%6Be", true},
      {"_ANYKE", false},
      {"_anyke_=1&x_anyke", false},
      {"a=1&_anyke=0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto flags = Parameters(c.text).get_bools({"_anyke"});
    ASSERT_TRUE(flags.has_value()) << flags.error().to_string();
    EXPECT_EQ(*flags, std::vector<bool>{c.set});
  }
}

TEST(ParametersTest, DuplicatedNameFailsNamingIt) {
  // Names are compared after decoding, so `_any%6Be` counts as a second `_anyke`, and the message
  // shows the decoded name.
  for (std::string text : {"_anyke&_anyke=false", "_anyke=1&x&_any%6Be=1"}) {
    SCOPED_TRACE(text);
    auto flags = Parameters(text).get_bools({"_anyke"});
    ASSERT_FALSE(flags.has_value());
    const auto* z = flags.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->message, "Duplicated parameter `_anyke` detected.");
    EXPECT_EQ(z->code, NegativeI8::min());
  }
}

TEST(ParametersTest, SeveralNamesGiveOneFlagEachInRequestOrder) {
  auto flags = Parameters("b=1&c=false&a").get_bools({"a", "b", "c", "d"});
  ASSERT_TRUE(flags.has_value());
  // The answer follows the requested names, not the text: a is present without a value, b is 1, c
  // is false and d is absent.
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, false, false}));
  // One duplicated name fails the whole request; no partial flags are returned for the others.
  EXPECT_FALSE(Parameters("b&x=1&b").get_bools({"a", "b"}).has_value());
}

}  // namespace
}  // namespace kb
