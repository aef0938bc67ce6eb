// The configuration file's JSON5 reader: the grammar's own examples, what it
// refuses, where it says the fault is, and that it never repeats the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cli/config_file.hpp"
#include "host/cli/json5.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks parse_json5 from three sides: texts it must accept, texts it must refuse, and the
// verdicts of an independent reader. An accepted text is compared with what nlohmann::json reads
// from a plain JSON spelling of the same value, so the expected values are written as text and not
// built by hand. A refused text carries the line, the column and a part of the message it must
// produce. The nesting limit is approached from both sides, by one refused text and by a test of
// its own. The example configurations go through load_host_config instead, which takes a path and
// also collects warnings.
struct Accepted {
  std::string name;
  std::string json5;
  std::string as_json;  // the same value in plain JSON
};

// The examples of the JSON5 grammar, feature by feature, and its summary example.
TEST(Json5Reader, ReadsTheGrammarsExamples) {
  const std::vector<Accepted> cases = {
      {"summary example",
       "{\n"
       "  // comments\n"
       "  unquoted: 'and you can quote me on that',\n"
       "  singleQuotes: 'I can use \"double quotes\" here',\n"
       "  lineBreaks: \"Look, Mum! \\\n"
       "No \\\\n's!\",\n"
       "  hexadecimal: 0xdecaf,\n"
       "  leadingDecimalPoint: .8675309, andTrailing: 8675309.,\n"
       "  positiveSign: +1,\n"
       "  trailingComma: 'in objects', andIn: ['arrays',],\n"
       "  \"backwardsCompatible\": \"with JSON\",\n"
       "}\n",
       R"({"unquoted": "and you can quote me on that", "singleQuotes": "I can use \"double quotes\" here",
           "lineBreaks": "Look, Mum! No \\n's!", "hexadecimal": 912559, "leadingDecimalPoint": 0.8675309,
           "andTrailing": 8675309.0, "positiveSign": 1, "trailingComma": "in objects", "andIn": ["arrays"],
           "backwardsCompatible": "with JSON"})"},
      {"objects: empty, and two properties with a trailing comma",
       "// An empty object\n[{},\n// An object with two properties\n// and a trailing comma\n"
       "{\n    width: 1920,\n    height: 1080,\n}]",
       R"([{}, {"width": 1920, "height": 1080}])"},
      {"arrays: empty, and three elements with a trailing comma",
       "// An empty array\n[[],\n// An array with three elements\n// and a trailing comma\n"
       "[\n    1,\n    true,\n    'three',\n]]",
       R"([[], [1, true, "three"]])"},
      {"identifier names: $, _, digits after the first, unicode letters and escapes",
       "{ $id: 1, _private: 2, a1b2: 3, \xC3\xA9t\xC3\xA9: 4, \\u0061bc: 5, 'quoted-key': 6, null: 7 }",
       R"({"$id": 1, "_private": 2, "a1b2": 3, "été": 4, "abc": 5, "quoted-key": 6, "null": 7})"},
      {"strings: a line continuation",
       "'Lorem ipsum dolor sit amet, \\\nconsectetur adipiscing elit.'",
       R"("Lorem ipsum dolor sit amet, consectetur adipiscing elit.")"},
      {"strings: line continuations after CR LF, CR, U+2028 and U+2029",
       "'a\\\r\nb\\\rc\\\xE2\x80\xA8" "d\\\xE2\x80\xA9" "e'",
       R"("abcde")"},
      {"strings: a character escaped needlessly stands for itself", R"('\A\C\/\D\C')", R"("AC/DC")"},
      {"strings: the single-character escapes", R"('\'\"\\\b\f\n\r\t\v\0')",
       R"("'\"\\\b\f\n\r\t\u000b\u0000")"},
      {"strings: hex and unicode escapes, a surrogate pair", R"('\x41\xe9\u00e9\u2028\uD83D\uDE00')",
       R"("Aéé\u2028😀")"},
      {"strings: the other quote needs no escape", R"(["I can use 'single quotes' here", 'and "double" here'])",
       R"(["I can use 'single quotes' here", "and \"double\" here"])"},
      {"strings: U+2028 and U+2029 may stand unescaped", "'a\xE2\x80\xA8" "b\xE2\x80\xA9" "c'",
       "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\""},
      {"numbers: integers, decimals and exponents",
       "[123, -123, 123.456, .456, 123., +1, -.5, 1e3, 1.5E-3, +2e+2, 0, -0.0]",
       "[123, -123, 123.456, 0.456, 123.0, 1, -0.5, 1000.0, 0.0015, 200.0, 0, -0.0]"},
      {"numbers: hexadecimal in either case, with a sign", "[0xC8, 0xc8, -0xC8, +0x1F, 0XFF]",
       "[200, 200, -200, 31, 255]"},
      {"numbers: the largest integers keep their value", "[18446744073709551615, -9223372036854775808]",
       "[18446744073709551615, -9223372036854775808]"},
      {"comments: single-line and multi-line, anywhere between tokens",
       "// This is a single line comment.\n\n/* This is a multi-\n   line comment. */\n"
       "{ /* a */ a /* b */ : /* c */ 1 /* d */ , // e\n }",
       R"({"a": 1})"},
      {"white space: the grammar's own beyond JSON's",
       "\xEF\xBB\xBF{\va:\f1,\xC2\xA0" "b\xE2\x80\x83:\xE2\x80\xA8" "2\xE3\x80\x80}", R"({"a": 1, "b": 2})"},
      {"plain JSON is JSON5", R"({"a": [1, 2.5, "x\u0041", null, true, false], "b": {}})",
       R"({"a": [1, 2.5, "xA", null, true, false], "b": {}})"},
      {"a repeated name keeps the last value", "{a: 1, a: 2}", R"({"a": 2})"},
      {"identifier names: each letter category first; marks, digits, connectors and joiners after it",
       "{ \u01C5: 1, \u02B0a: 2, \u4E2D\u6587: 3, \u216B: 4, a\u0301: 5, a\u0663: 6, a\u203Fb: 7, "
       "a\u200Cb\u200D: 8, \\u0061\\u0301: 9, \\uD835\\uDC00: 10, \xF0\x9D\x90\x81: 11 }",
       R"({"\u01C5": 1, "\u02B0a": 2, "\u4E2D\u6587": 3, "\u216B": 4, "a\u0301": 5, "a\u0663": 6,
           "a\u203Fb": 7, "a\u200Cb\u200D": 8, "a\u0301": 9, "\uD835\uDC00": 10, "\uD835\uDC01": 11})"},
      {"strings: a lone surrogate reads as U+FFFD, a pair as its character",
       R"(['\uD800', '\uDC00\uD800', 'a\uD800\u0041', '\uDBFF\uDFFF'])",
       R"(["\uFFFD", "\uFFFD\uFFFD", "a\uFFFDA", "\uDBFF\uDFFF"])"},
      {"names: a lone surrogate reads as U+FFFD", R"({'\uD800': 1, '\uDC00x': 2, b: 3})",
       R"({"\uFFFD": 1, "\uFFFDx": 2, "b": 3})"},
      {"white space: every space separator", "[\u1680\u2000\u2005\u200A\u202F\u205F\u3000" "1]", "[1]"},
      {"comments: any character, up to a line terminator", "// \u00E9\U0001F600\u2028[/* \u202E\uFFFF */1]",
       "[1]"},
  };
  for (const auto& c : cases) {
    auto got = parse_json5(c.json5);
    // A refusal ends the whole test, since the comparison below dereferences the result. The
    // operands of the message are evaluated only when the assertion fails, so error() is not asked
    // of a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().line << ":" << got.error().column << " "
                                 << got.error().message;
    // nlohmann compares an integer with a float by converting, so this line does not tell 123 from
    // 123.0, nor -0.0 from 0. The order of an object's members plays no part either.
    EXPECT_EQ(*got, json::parse(c.as_json)) << c.name << "\n" << got->dump();
  }
}

// These values stay out of the table above because plain JSON cannot spell them and because NaN is
// not equal to itself. 1e999 lies beyond the largest double, about 1.8e308, and must read as
// infinity instead of being refused.
TEST(Json5Reader, ReadsInfinityAndNaNAsNumbers) {
  auto got = parse_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN, 1e999]");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const auto& a = *got;
  // Asserted before the elements are touched: operator[] on a const json array does not check its
  // index.
  ASSERT_EQ(a.size(), 6u);
  // Indexes 0, 2 and 5 are Infinity, +Infinity and 1e999, the three that must be positive.
  for (std::size_t i : {0u, 2u, 5u}) EXPECT_TRUE(a[i].is_number_float() && std::isinf(a[i].get<double>()) && a[i].get<double>() > 0) << i;
  EXPECT_TRUE(std::isinf(a[1].get<double>()) && a[1].get<double>() < 0);
  EXPECT_TRUE(std::isnan(a[3].get<double>()));
  EXPECT_TRUE(std::isnan(a[4].get<double>()));
}

struct Refused {
  std::string text;
  // Both count from 1, and a column counts characters, not bytes. In the case that mixes line
  // ends, the last line is 'éé' x], where x is character 6 but byte 8. CR LF ends one line there,
  // and the lone CR, U+2028 and LF end one each, which makes that line the fifth.
  std::size_t line, column;
  // A part of the message is enough, so entries that repeat a fault can give just its beginning.
  std::string message;
};

// The position expected depends on the fault. A broken token is reported where it begins, as 01 is
// at column 6 of its line and an unclosed string at its opening quote. A character that does not
// belong is reported itself, as the a of 12abc is at column 3. Inside a string, a bad escape is
// reported at its backslash.
TEST(Json5Reader, RefusesWhatTheGrammarRefusesAndSaysWhere) {
  // A name written twice is accepted, as {a: 1, a: 2} shows in the table of accepted texts, but
  // two different names that become equal through U+FFFD are refused, since the rule that the last
  // value wins would drop one of them. The fault is placed at the second name: in the first such
  // case its opening quote is character 16. The last entry opens one bracket more than the limit
  // and is refused at exactly that bracket.
  const std::vector<Refused> cases = {
      {"", 1, 1, "the text ends where a value was expected"},
      {"{\n  a: 01\n}", 2, 6, "a number cannot start with 0 followed by digits"},
      {"'\\1'", 1, 2, "a digit cannot be escaped"},
      {"'\\01'", 1, 2, "backslash-0 cannot be followed by a digit"},
      {"{\n  k: 'abc", 2, 6, "a string has no closing quote"},
      {"{\n  'a': 'x\ny' }", 2, 10, "a line break inside a string needs a backslash before it"},
      {"[1] /* open", 1, 5, "a comment begun with /* has no */"},
      {"[1,,]", 1, 4, "a value was expected"},
      {"{,}", 1, 2, "a property name was expected"},
      {"{a:1 b:2}", 1, 6, "',' or '}' was expected after a property"},
      {"[1 2]", 1, 4, "',' or ']' was expected after an element"},
      {"{a 1}", 1, 4, "':' was expected after a property name"},
      {"{'a-b' 1}", 1, 8, "':' was expected after a property name"},
      {"{a-b: 1}", 1, 3, "':' was expected after a property name"},
      {"0x", 1, 1, "0x needs hexadecimal digits"},
      {"1e", 1, 1, "an exponent needs digits"},
      {".", 1, 1, "a number needs digits"},
      {"+", 1, 1, "a number needs digits"},
      {"12abc", 1, 3, "a number must not be followed by a letter, a digit or a point"},
      {"1.2.3", 1, 4, "a number must not be followed by a letter, a digit or a point"},
      {"Infinityx", 1, 9, "a number must not be followed"},
      {"'\\u12'", 1, 2, "backslash-u needs four hexadecimal digits"},
      {"'\\x4'", 1, 2, "backslash-x needs two hexadecimal digits"},
      {"{\\u002D: 1}", 1, 2, "a backslash-u escape in a name must stand for a letter, $, _ or (not first) a digit"},
      {"{a\\u00A0b: 1}", 1, 3, "a backslash-u escape in a name must stand for"},
      {"{\\u0301a: 1}", 1, 2, "a backslash-u escape in a name must stand for"},
      {"{\\u0031: 1}", 1, 2, "a backslash-u escape in a name must stand for"},
      {"{\\uD800: 1}", 1, 2, "a backslash-u escape in a name must stand for"},
      {"{\\uD83D\\uDE00: 1}", 1, 2, "a backslash-u escape in a name must stand for"},
      {"{\u20AC: 1}", 1, 2, "a property name was expected"},
      {"{a\u00AB: 1}", 1, 3, "':' was expected after a property name"},
      {"{\U0001F600: 1}", 1, 2, "a property name was expected"},
      {"{\u0301a: 1}", 1, 2, "a property name was expected"},
      {"{\u0663: 1}", 1, 2, "a property name was expected"},
      {"{\u0378: 1}", 1, 2, "a property name was expected"},
      {"// \xFF\n1", 1, 4, "bytes that are not UTF-8"},
      {"1 // \xED\xA0\x80", 1, 6, "bytes that are not UTF-8"},
      {"/* \xC0\x80 */ 1", 1, 4, "bytes that are not UTF-8"},
      {"/* \xE2\x82", 1, 4, "bytes that are not UTF-8"},
      {"'\\uD800\\u12'", 1, 8, "backslash-u needs four hexadecimal digits"},
      {"{'a\\uD800': 1, 'a\\uDBFF': 2}", 1, 16, "two names read the same once a lone surrogate became U+FFFD"},
      {"{'a\\uFFFD': 1, \n 'a\\uDC00': 2}", 2, 2, "two names read the same"},
      {"{'a\\uDC00': 1, 'a\\uFFFD': 2}", 1, 16, "two names read the same"},
      {"'\xFF'", 1, 2, "bytes that are not UTF-8"},
      {"'\xC0\x80'", 1, 2, "bytes that are not UTF-8"},
      {"[1] 2", 1, 5, "unexpected text after the value"},
      {"undefined", 1, 1, "a value was expected"},
      {"truex", 1, 1, "a value was expected"},
      {"[1,\r\n2,\r3,\xE2\x80\xA8 4,\n'\xC3\xA9\xC3\xA9' x]", 5, 6, "',' or ']' was expected"},
      {std::string(kJson5MaxDepth + 1, '['), 1, kJson5MaxDepth + 1, "nest too deeply"},
  };
  for (const auto& c : cases) {
    auto got = parse_json5(c.text);
    std::string where = testing::PrintToString(c.text);
    // Keeps the deep nesting case from filling the log with brackets.
    if (c.text.size() > 40) where = where.substr(0, 40) + "...";
    // The checks below read error(), which only a refused text has, so a text that was read ends
    // the test here.
    ASSERT_FALSE(got.has_value()) << where << " gave " << got->dump();
    EXPECT_EQ(got.error().line, c.line) << where << ": " << got.error().message;
    EXPECT_EQ(got.error().column, c.column) << where << ": " << got.error().message;
    EXPECT_THAT(got.error().message, HasSubstr(c.message)) << where;
    // Messages print as terminal text, where a backslash would show doubled.
    EXPECT_EQ(got.error().message.find('\\'), std::string::npos) << got.error().message;
  }
}

// Debian's python3-json5 as the oracle (tests/support/json5_oracle.py), on
// each side of every boundary between the grammar's classes of characters.
// It ignores what a \u escape in a name stands for, refuses signed
// hexadecimal and +Infinity, and holds lone surrogates in its strings, so
// the probes stay clear of those three.
TEST(Json5Reader, AgreesWithPythonJson5AtEveryBoundaryOfTheUnicodeCategories) {
  const std::string oracle = std::string(KB_TEST_DATA_DIR) + "/../support/json5_oracle.py";
  // PYTHONIOENCODING makes Python write UTF-8 whatever the locale is. The probes go beyond ASCII,
  // and json::parse below throws on bytes that are not UTF-8.
  auto run = test::run_program("/usr/bin/python3", {{oracle}, "", {{"PYTHONIOENCODING", "utf-8"}}});
  ASSERT_EQ(run.exit_code, 0) << run.err << "(python3-json5 is installed by scripts/setup.sh)";
  std::istringstream lines(run.out);
  std::size_t probes = 0;
  std::vector<std::string> disagreements;
  for (std::string line; std::getline(lines, line);) {
    // A line of the oracle's output is a JSON array: the probed text, the verdict, and after the
    // verdict "read" the value it read.
    const json verdict = json::parse(line);
    const std::string text = verdict[0];
    ++probes;
    auto got = parse_json5(text);
    std::string ours = got ? "read " + got->dump() : "refused: " + got.error().message;
    // Where the oracle read the text, the reader must give an equal value. Otherwise a refusal for
    // whatever reason counts as agreement, as the two programs' messages and positions are not
    // compared. The third element is looked at only after "read".
    bool agree = verdict[1] == "read" ? got && *got == verdict[2] : !got;
    // Collected instead of failing on the spot, so that one wrong character class gives a single
    // failure with a total and at most ten samples.
    if (!agree) disagreements.push_back(testing::PrintToString(text) + ": oracle " + verdict.dump() + ", ours " + ours);
  }
  // Without a floor, an oracle that printed nothing would leave the list of disagreements empty
  // and the test would pass.
  EXPECT_GT(probes, 5000u) << run.err;
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements, the first: "
                                     << testing::PrintToString(std::vector<std::string>(
                                            disagreements.begin(),
                                            disagreements.begin() + std::min<std::size_t>(disagreements.size(), 10)));
}

// Together with the refused text of kJson5MaxDepth + 1 brackets, this pins the limit as inclusive:
// kJson5MaxDepth open arrays are still read.
TEST(Json5Reader, NestingAtTheLimitIsRead) {
  std::string deep = std::string(kJson5MaxDepth, '[') + std::string(kJson5MaxDepth, ']');
  EXPECT_TRUE(parse_json5(deep).has_value());
}

// The files README points people to are read as the tool reads them.
TEST(CliExamples, EveryExampleFileIsReadWithoutWarnings) {
  const std::filesystem::path examples = std::filesystem::path(KB_TEST_DATA_DIR) / ".." / ".." / "examples";
  std::size_t seen = 0;
  // The iterator does not descend, so only files directly in the folder count.
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() != ".json5") continue;
    ++seen;
    auto config = load_host_config(entry.path().string());
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_FALSE(config->volumes.empty()) << entry.path();
    EXPECT_FALSE(config->storages.empty()) << entry.path();
    // front() on an empty vector is undefined, but the message is evaluated only when the check
    // fails, and then there is a warning to show.
    EXPECT_TRUE(config->warnings.empty()) << entry.path() << ": " << config->warnings.front();
  }
  // Guards against a moved or emptied folder, where the loop would check nothing and pass.
  EXPECT_GE(seen, 3u) << examples;
}

}  // namespace
}  // namespace kb::cli
