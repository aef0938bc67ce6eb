// The one UTF-8 decoder and encoder: the standard's well-formed sequences,
// and its maximal subparts for what is not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/utf8.hpp"

namespace kb::utf8 {
namespace {

// The whole text decoded step by step: a valid character as its code point,
// bytes that are not UTF-8 as -length.
std::vector<long> decode_all(std::string_view s) {
  std::vector<long> out;
  // The loop ends because each step takes at least one byte, and remove_prefix needs a length
  // within what is left; the two checks on length hold decode to both.
  while (!s.empty()) {
    const Decoded d = decode(s);
    EXPECT_GE(d.length, 1u);
    EXPECT_LE(d.length, s.size());
    if (d.valid) {
      // The sign keeps the two outcomes apart: NUL gives 0 and counts as valid, while a bad run is
      // -1 or less.
      out.push_back(static_cast<long>(d.code_point));
    } else {
      EXPECT_EQ(d.code_point, kReplacementCharacter);
      out.push_back(-static_cast<long>(d.length));
    }
    s.remove_prefix(d.length);
  }
  return out;
}

// After E2 82 the 'a' cannot continue the sequence, so those two bytes are one step of -2 and 'a'
// decodes by itself, whereas overlong forms and surrogates fall apart byte by byte. The ASCII row
// passes its length because a NUL sits inside it, and one literal is split before its 'a' so that
// the letter is not read as a hex digit of the escape.
TEST(Utf8, DecodesTheStandardsWellFormedSequencesAndNothingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<long> steps;
  } cases[] = {
      {"ASCII, NUL included", std::string("a\0\x7F", 3), {'a', 0, 0x7F}},
      {"the edges of each length", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       {0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}},
      {"overlong forms", "\xC0\x80\xC1\xBF\xE0\x9F\xBF\xF0\x8F\xBF\xBF", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", {-1, -1, -1, -1, -1, -1}},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", {-1, -1, -1, -1, -1, -1}},
      {"lone continuation bytes", "\x80\xBF", {-1, -1}},
      {"cut short: the lead and what could still have been right", "\xE2\x82" "a\xF0\x9F\x98", {-2, 'a', -3}},
      // The standard's own example of maximal subparts (chapter 3, U+FFFD substitution).
      {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", {'a', -3, -2, -1, 'b', -1, 'c', -1, -1, 'd'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.bytes), c.steps) << c.name;
    // One negative step is enough to make the whole text invalid for is_valid.
    const bool all_valid = std::all_of(c.steps.begin(), c.steps.end(), [](long v) { return v >= 0; });
    EXPECT_EQ(is_valid(c.bytes), all_valid) << c.name;
  }
}

TEST(Utf8, EveryScalarValueEncodesToTheShortestFormAndBack) {
  std::string text;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar_value(cp)) continue;
    text.clear();
    append(text, cp);
    // The length steps up at each limit: 0x7F takes one byte, 0x80 two, 0x800 three, 0x10000 four.
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(text.size(), want) << std::hex << static_cast<unsigned long>(cp);
    const Decoded d = decode(text);
    ASSERT_TRUE(d.valid && d.code_point == cp && d.length == want) << std::hex << static_cast<unsigned long>(cp);
  }
  // Both ends of the surrogate range and the first value past 0x10FFFF come out as EF BF BD, the
  // encoding of U+FFFD.
  for (char32_t not_scalar : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    text.clear();
    append(text, not_scalar);
    EXPECT_EQ(text, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned long>(not_scalar);
  }
}

}  // namespace
}  // namespace kb::utf8
