/*
 * Checks that an encoding's text splits into a known prefix and an optional suffix, and that
 * printing joins the two back into the same text. One table pins the number and text of the known
 * members and drives a round trip through parsing. The remaining tests cover texts that continue
 * past a known one or match none, format specs, and equality. They share only constant data, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/encoding.hpp"

namespace kb {
namespace {

struct Member {
  KnownEncoding member;
  int number;
  const char* text;
};

// No non-empty text here begins with another row's text, so at most one of these rows can match
// the start of an input.
const std::vector<Member> kTable = {
    {KnownEncoding::Empty, 0, ""},
    {KnownEncoding::ApplicationOctetStream, 1, "application/octet-stream"},
    {KnownEncoding::ApplicationCustom, 2, "application/custom"},
    {KnownEncoding::TextPlain, 3, "text/plain"},
    {KnownEncoding::ApplicationProperties, 4, "application/properties"},
    {KnownEncoding::ApplicationJson, 5, "application/json"},
    {KnownEncoding::ApplicationSql, 6, "application/sql"},
    {KnownEncoding::ApplicationInteger, 7, "application/integer"},
    {KnownEncoding::ApplicationFloat, 8, "application/float"},
    {KnownEncoding::ApplicationXml, 9, "application/xml"},
    {KnownEncoding::ApplicationXhtmlXml, 10, "application/xhtml+xml"},
    {KnownEncoding::ApplicationXWwwFormUrlencoded, 11, "application/x-www-form-urlencoded"},
    {KnownEncoding::TextJson, 12, "text/json"},
    {KnownEncoding::TextHtml, 13, "text/html"},
    {KnownEncoding::TextXml, 14, "text/xml"},
    {KnownEncoding::TextCss, 15, "text/css"},
    {KnownEncoding::TextCsv, 16, "text/csv"},
    {KnownEncoding::TextJavascript, 17, "text/javascript"},
    {KnownEncoding::ImageJpeg, 18, "image/jpeg"},
    {KnownEncoding::ImagePng, 19, "image/png"},
    {KnownEncoding::ImageGif, 20, "image/gif"},
};

TEST(EncodingTableTest, EveryMemberHasItsNumberTextAndParsesBackAlone) {
  for (const auto& m : kTable) {
    SCOPED_TRACE(m.text);
    // Pins the enumerator's numeric value, so reordering the enum fails here even if the texts
    // still match.
    EXPECT_EQ(static_cast<int>(m.member), m.number);
    EXPECT_EQ(known_encoding_text(m.member), m.text);
    EXPECT_EQ(Encoding(m.member).to_string(), m.text);
    Encoding parsed = Encoding::parse(m.text);
    EXPECT_EQ(parsed.prefix(), m.member);
    EXPECT_FALSE(parsed.suffix().has_value());
  }
}

TEST(EncodingParseTest, PrefixAndSuffixOfEdgeTexts) {
  struct Case {
    // A std::string built with an explicit length keeps an embedded NUL: the last case is 8 bytes
    // of text/css, the NUL and an x, 10 in all.
    std::string text;
    KnownEncoding prefix;
    std::optional<std::string> suffix;
  };
  // The split needs no separator and is case-sensitive: "text/plainx" gives TextPlain and "x",
  // while "Text/Plain" matches nothing and becomes the whole suffix of Empty.
  const std::vector<Case> cases = {
      {"application/json", KnownEncoding::ApplicationJson, std::nullopt},
      {"text/plain;charset=utf-8", KnownEncoding::TextPlain, ";charset=utf-8"},
      {"text/plainx", KnownEncoding::TextPlain, "x"},
      {"Text/Plain", KnownEncoding::Empty, "Text/Plain"},
      {"foo/bar", KnownEncoding::Empty, "foo/bar"},
      {"", KnownEncoding::Empty, std::nullopt},
      {"text/", KnownEncoding::Empty, "text/"},
      {"application/xmlfoo", KnownEncoding::ApplicationXml, "foo"},
      {"application/xhtml+xml;q=1", KnownEncoding::ApplicationXhtmlXml, ";q=1"},
      {"image/png image/gif", KnownEncoding::ImagePng, " image/gif"},
      {" text/plain", KnownEncoding::Empty, " text/plain"},
      {std::string("text/css\0x", 10), KnownEncoding::TextCss, std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Encoding e = Encoding::parse(c.text);
    EXPECT_EQ(e.prefix(), c.prefix);
    if (c.suffix) {
      // Ends the test before the next line would dereference an empty optional.
      ASSERT_TRUE(e.suffix().has_value());
      EXPECT_EQ(*e.suffix(), *c.suffix);
    } else {
      EXPECT_FALSE(e.suffix().has_value());
    }
    // Holds for unmatched texts too, because Empty prints as nothing and the suffix carries the
    // whole input.
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", e), c.text);
  }
}

TEST(EncodingPrintTest, PrefixThenSuffixWithoutWidthOrFill) {
  EXPECT_EQ(fmt::format("{}", Encoding(KnownEncoding::ImagePng)), "image/png");
  EXPECT_EQ(Encoding(KnownEncoding::ApplicationCustom, ";version=2").to_string(),
            "application/custom;version=2");
  EXPECT_EQ(Encoding::with_static_suffix(KnownEncoding::TextPlain, ";charset=utf-8").to_string(),
            "text/plain;charset=utf-8");
  // The width is accepted but has no effect: "text/csv" has 8 characters, so honouring 20 would
  // add 12 spaces.
  EXPECT_EQ(fmt::format("{:>20}", Encoding(KnownEncoding::TextCsv)), "text/csv");
  EXPECT_EQ(fmt::format("{:*<20}", Encoding(KnownEncoding::Empty)), "");
}

TEST(EncodingEqualityTest, ComparesPrefixAndSuffixWhateverTheSuffixOwnership) {
  // Equality goes by the suffix's content, whichever way the encoding was built.
  EXPECT_EQ(Encoding(KnownEncoding::TextPlain, "x"),
            Encoding::with_static_suffix(KnownEncoding::TextPlain, "x"));
  EXPECT_NE(Encoding(KnownEncoding::TextPlain, "x"), Encoding(KnownEncoding::TextPlain));
  EXPECT_NE(Encoding(KnownEncoding::TextPlain, "x"), Encoding(KnownEncoding::TextHtml, "x"));
  // An empty suffix is still a suffix: it differs from none, though both print alike.
  EXPECT_NE(Encoding(KnownEncoding::TextPlain, ""), Encoding(KnownEncoding::TextPlain));
  Encoding owned(KnownEncoding::ApplicationCustom, ";v=1");
  Encoding copy = owned;
  EXPECT_EQ(copy, owned);
}

}  // namespace
}  // namespace kb
