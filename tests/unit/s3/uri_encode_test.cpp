/*
 * Checks percent-encoding of names and object paths, and decoding back, against fixed tables.
 * Encoding is strict, while decoding accepts anything and leaves what it cannot decode.
 */
#include "src/s3/uri_encode.hpp"

#include <gtest/gtest.h>

namespace kb::s3 {
namespace {

TEST(UriEncode, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string_view in;
    bool encode_slash;
    std::string_view out;
  };
  // The row with a NUL states its length of 3, since a view of the bare literal would end at the
  // NUL.
  const Case cases[] = {
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a b", true, "a%20b"},  // a space is never `+`
      {"+%#?&=", true, "%2B%25%23%3F%26%3D"},
      {"a/b", true, "a%2Fb"},
      {"a/b", false, "a/b"},
      {"\xE1\x88\xB4", true, "%E1%88%B4"},  // UTF-8 bytes, uppercase hex
      {std::string_view("\0\x7f\xff", 3), true, "%00%7F%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(uri_encode(c.in, c.encode_slash), c.out);
  }
}

TEST(UriEncode, ObjectPathKeepsEverySlashAndRoundTripsEveryName) {
  const std::string_view names[] = {
      "a b+c%d#e?f",       "/leading",     "doubled//slash", "trailing/",    "./dot/../dots",
      "\xE1\x88\xB4/x",    "%41 literal",  "a//b/./c",       "//",           "tab\there\r\n",
  };
  for (auto name : names) {
    SCOPED_TRACE(name);
    const std::string path = encode_object_path(name);
    EXPECT_EQ(uri_decode(path), name);
    // The round trip alone would not notice a slash written as %2F, because decoding restores it.
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), std::count(name.begin(), name.end(), '/'));
    EXPECT_EQ(path.find_first_of(" +#?\r\n\t"), std::string::npos);
  }
  EXPECT_EQ(encode_object_path("a//b/./c"), "a//b/./c");
  EXPECT_EQ(encode_object_path("test$file.text"), "test%24file.text");
}

TEST(UriEncode, DecodeKeepsMalformedEscapesLiterally) {
  EXPECT_EQ(uri_decode("%4a%4A"), "JJ");
  EXPECT_EQ(uri_decode("100%"), "100%");
  // "zz" are not hex digits and "%4" has only one, so both stay as written.
  EXPECT_EQ(uri_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace kb::s3
