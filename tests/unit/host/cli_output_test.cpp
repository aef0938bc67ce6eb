// How the tool prints replies: whatever a bucket holds, nothing reaches the
// terminal as a control sequence or forges a line, every JSON line is valid
// UTF-8, a payload is written where it lies, and a large answer streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cli/output.hpp"
#include "host/cli/reply_printer.hpp"
#include "host/cli/safe_text.hpp"
#include "model/utf8.hpp"
#include "tests/support/peak_rss.hpp"

namespace kb::cli {
namespace {

using ::testing::HasSubstr;

// Feeds replies with awkward keys, encodings and payloads to the tool's printing functions and
// examines the bytes that come out. This helper builds such a reply; a key that KeyExpr refuses is
// recorded as a failure and replaced by a placeholder, so that the test can go on. One shared
// table of replies drives the text form, the escaping by itself and the JSON form, which are held
// to exact output as well as to general rules. The later tests check base64 against known vectors,
// measure memory while a large payload is printed, and follow ReplyPrinter as it passes from
// sorting to streaming.
Sample sample(const std::string& key, const std::string& encoding, const std::string& payload) {
  auto ke = KeyExpr::try_from(key);
  EXPECT_TRUE(ke.has_value()) << testing::PrintToString(key) << " is not a key";
  return Sample{ke ? std::move(*ke) : KeyExpr::try_from("placeholder").value(),
                Value::from_bytes(std::vector<std::uint8_t>(payload.begin(), payload.end()))
                    .with_encoding(Encoding::parse(encoding)),
                SampleKind::Put, std::nullopt};
}

// Relies on dump(), whose default error handling throws on a string that is not UTF-8. Building
// the json value alone does not check the bytes.
bool is_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// No control character but the line feeds that end a line or start an
// indented one; no byte that is not UTF-8.
void expect_terminal_safe(const std::string& out, const std::string& where) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == '\n') {
      // A line feed must end the output or be followed by two spaces. A reply starts at the left
      // margin, so a payload line reading "demo/b (text/plain): forged" stays recognisable by its
      // indent.
      EXPECT_TRUE(i + 1 == out.size() || out.compare(i + 1, 2, "  ") == 0) << where << ": a bare line at " << i;
    } else {
      EXPECT_FALSE(c < 0x20 && c != '\t') << where << ": control byte at " << i;
      EXPECT_NE(c, 0x7F) << where << ": DEL at " << i;
      // In UTF-8 the C1 controls U+0080 to U+009F are the byte C2 followed by 80 to 9F. C2 9B is
      // therefore caught, while C2 A0, the no-break space, is not.
      EXPECT_FALSE(c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F)
          << where << ": C1 control at " << i;
    }
  }
  // Line feeds and tabs have been judged in the loop, so they are taken out before the rest is
  // checked as a whole.
  std::string without_breaks = out;
  std::erase(without_breaks, '\n');
  std::erase(without_breaks, '\t');
  EXPECT_TRUE(is_printable_utf8({reinterpret_cast<const std::uint8_t*>(without_breaks.data()), without_breaks.size()}))
      << where << ": not UTF-8";
}

struct Shown {
  std::string name;
  std::string key, encoding, payload;
  std::string line;  // write_reply_line's output
};

// Returns a reference to a static table, so the tests that loop over it share one copy that
// outlives the call.
const std::vector<Shown>& hostile_replies() {
  // Where a digit or a letter from a to f follows a \x escape, the literal is split, or C++ would
  // read it as part of the escape. The payload 00 01 FF is given with its length, because a
  // std::string made from the pointer alone would stop at the first byte. An escape byte in a
  // payload turns the whole payload into a hex listing, while C1 controls and bidirectional
  // controls leave it text and are escaped one by one.
  static const std::vector<Shown> cases = {
      {"plain", "demo/a", "text/plain", "hello", "demo/a (text/plain): hello\n"},
      {"an escape sequence in a key", "demo/\x1b[2J\x1b]0;owned\x07", "text/plain", "v",
       "demo/\\x1b[2J\\x1b]0;owned\\x07 (text/plain): v\n"},
      {"a line feed in a key forging a reply", "demo/a\ndemo/admin (text/plain): forged", "text/plain", "v",
       "demo/a\\x0ademo/admin (text/plain): forged (text/plain): v\n"},
      {"a carriage return and a tab in a key", "demo/a\rb\tc", "", "v", "demo/a\\x0db\\x09c (no encoding): v\n"},
      {"C1 controls and DEL in a key", "demo/\xC2\x9B" "31m\xC2\x85\x7F", "text/plain", "v",
       "demo/\\u009b31m\\u0085\\x7f (text/plain): v\n"},
      {"unicode stays", "demo/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC", "text/plain", "\xF0\x9F\x98\x80",
       "demo/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC (text/plain): \xF0\x9F\x98\x80\n"},
      {"bytes 0x80-0xFF and controls in an encoding", "demo/a", "text/\xFF\xFE\x80;\x1b[31m", "v",
       "demo/a (text/\\xff\\xfe\\x80;\\x1b[31m): v\n"},
      {"a text of several lines with a carriage return", "demo/a", "text/plain", "one\r\ntwo\nthree",
       "demo/a (text/plain): \n  one\\x0d\n  two\n  three\n"},
      {"a text line that looks like a reply", "demo/a", "text/plain", "x\ndemo/b (text/plain): forged",
       "demo/a (text/plain): \n  x\n  demo/b (text/plain): forged\n"},
      {"C1 controls in a text payload", "demo/a", "text/plain", "a\xC2\x9B" "2Jb\tc",
       "demo/a (text/plain): a\\u009b2Jb\tc\n"},
      {"an escape in a payload makes it binary", "demo/a", "text/plain", "\x1b[2J",
       "demo/a (text/plain): 4 bytes, binary: 1b 5b 32 4a\n"},
      {"bytes that are not UTF-8 make it binary", "demo/a", "application/octet-stream",
       std::string("\x00\x01\xFF", 3), "demo/a (application/octet-stream): 3 bytes, binary: 00 01 ff\n"},
      {"a key that spells an escape is not the key with the control", "demo/\\x1b[2J", "text/\\u0085", "v",
       "demo/\\\\x1b[2J (text/\\\\u0085): v\n"},
      {"a right-to-left override turning a key around", "demo/\xE2\x80\xAEtxt.exe", "text/plain", "v",
       "demo/\\u202etxt.exe (text/plain): v\n"},
      {"the other bidirectional controls", "demo/\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9",
       "text/plain", "v", "demo/\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069 (text/plain): v\n"},
      {"line and paragraph separators in a key", "demo/a\xE2\x80\xA8" "b\xE2\x80\xA9", "text/plain", "v",
       "demo/a\\u2028b\\u2029 (text/plain): v\n"},
      {"a text payload with backslashes, an override and a separator", "demo/a", "text/plain",
       "C:\\x1b\xE2\x80\xAE" "fed\xE2\x80\xA8" "next", "demo/a (text/plain): C:\\\\x1b\\u202efed\\u2028next\n"},
      {"characters near the escaped ones stay", "demo/\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "text/plain",
       "v", "demo/\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA (text/plain): v\n"},
  };
  return cases;
}

TEST(CliReplyLine, EscapesControlsInKeysEncodingsAndText) {
  for (const auto& c : hostile_replies()) {
    StringSink out;
    write_reply_line(out, sample(c.key, c.encoding, c.payload));
    EXPECT_EQ(out.text(), c.line) << c.name;
    // The general rule is checked beside the exact line, so an expected line that itself held a
    // control character would not pass.
    expect_terminal_safe(out.text(), c.name);
  }
}

// The terminal form read back: \xNN is a byte, \uNNNN a code point, \\ a
// backslash. Escaped text that reads back as the original cannot make one key
// pose as another.
std::string read_back(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      out += shown[i];
    } else if (shown.substr(i, 2) == "\\\\") {
      out += '\\';
      // The loop's own ++i consumes one character more, so the three branches add 1, 3 and 5 for
      // sequences of 2, 4 and 6 characters.
      i += 1;
    } else if (shown.substr(i, 2) == "\\x") {
      out += static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else if (shown.substr(i, 2) == "\\u") {
      utf8::append(out, static_cast<char32_t>(std::stoi(std::string(shown.substr(i + 2, 4)), nullptr, 16)));
      i += 5;
    } else {
      ADD_FAILURE() << "a lone backslash at " << i << " of " << shown;
    }
  }
  return out;
}

TEST(CliTerminalText, EveryEscapedTextReadsBackAsItsBytes) {
  std::vector<std::string> texts;
  for (const auto& c : hostile_replies()) texts.insert(texts.end(), {c.key, c.encoding, c.payload});
  // Pairs that would look alike if backslashes were not doubled: the escape byte against the four
  // characters \x1b, and the override character against its spelled form. The last text is a
  // cut-off euro sign followed by a literal \xac, which careless escaping would read back as the
  // complete sign.
  texts.insert(texts.end(), {"\\", "\\\\", "\x1b", "\\x1b", "\\\x1b", "a\\u202e", "a\xE2\x80\xAE", "\xE2\x82\\xac"});
  for (const auto& t : texts) {
    const std::string shown = escape_for_terminal(t);
    EXPECT_EQ(read_back(shown), t) << testing::PrintToString(t) << " shown as " << shown;
    expect_terminal_safe(shown, t);
  }
}

TEST(CliReplyJson, EveryLineIsValidUtf8JsonThatKeepsWhatItCan) {
  for (const auto& c : hostile_replies()) {
    StringSink out;
    auto s = sample(c.key, c.encoding, c.payload);
    write_reply_json(out, s);
    ASSERT_TRUE(out.text().ends_with("}\n")) << c.name;
    // Drops the final line feed. No control byte may remain in the body, so a reply takes exactly
    // one line.
    std::string body = out.text().substr(0, out.text().size() - 1);
    for (unsigned char ch : body) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << c.name;
    // These characters are legal unescaped in JSON, so parsing would not reveal them; the raw
    // bytes have to be searched for.
    for (std::string_view raw : {"\xE2\x80\xAE", "\xE2\x80\xA8", "\xE2\x81\xA6", "\xD8\x9C"}) {
      EXPECT_EQ(body.find(raw), std::string::npos) << c.name << ": a raw reordering or separating character";
    }
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(body)) << c.name << ": " << body;  // throws on invalid UTF-8
    EXPECT_EQ(j["key"], c.key) << c.name;
    EXPECT_EQ(j["size"], c.payload.size()) << c.name;
    std::string enc = s.value.encoding.to_string();
    // JSON can carry the encoding unchanged only if it is UTF-8. The table's encoding with the
    // bytes FF FE 80 is not compared here, and replacement has its own test below.
    if (is_utf8(enc)) EXPECT_EQ(j["encoding"], enc) << c.name;
    bool text = is_printable_utf8(s.value.payload.slices().front());
    // Exactly one of the two members is present, chosen by the same predicate that the test
    // applies to the payload.
    EXPECT_EQ(j.contains("text"), text) << c.name;
    EXPECT_EQ(j.contains("base64"), !text) << c.name;
    if (text) EXPECT_EQ(j["text"], c.payload) << c.name;
  }
}

TEST(CliReplyJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  StringSink out;
  // The stray FF and the cut-off C3 each become one U+FFFD. The bytes 01 02 are not printable, so
  // they go out as base64: their bits regroup as 0, 16 and 8, which are A, Q and I, and one =
  // fills the group.
  write_reply_json(out, sample("demo/a", "text/\xFF" "a\xC3", "\x01\x02"));
  auto j = nlohmann::json::parse(out.text());
  EXPECT_EQ(j["encoding"], "text/\xEF\xBF\xBD" "a\xEF\xBF\xBD");
  EXPECT_EQ(j["base64"], "AQI=");
}

TEST(CliBase64, MatchesTheStandardsVectorsAndChunksSeamlessly) {
  auto b64 = [](std::string_view s) {
    StringSink out;
    write_base64(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    return out.text();
  };
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}};
  for (const auto& [in, want] : vectors) EXPECT_EQ(b64(in), want) << in;
  // Across the writer's chunk boundary: the same as encoding the pieces apart.
  std::string big;
  // The length leaves a remainder of 2 when divided by 3, so the end needs padding. The i / 251
  // term keeps the bytes from repeating every 256, so a chunk written twice or out of order would
  // change the result.
  for (std::size_t i = 0; i < 3 * 65536 + 2; ++i) big += static_cast<char>(i * 7 + i / 251);
  std::string whole = b64(big);
  std::string pieces;
  // 3000 is a multiple of 3, so a full piece encodes without padding and the pieces can simply be
  // joined. Only the last one, of 1610 bytes, ends in a padded group.
  for (std::size_t at = 0; at < big.size(); at += 3000) pieces += b64(std::string_view(big).substr(at, 3000));
  EXPECT_EQ(whole, pieces);
}

// Counts the bytes and drops them. A StringSink would hold the whole output and spoil the memory
// measurement.
class CountingSink final : public OutputSink {
 public:
  void write(std::string_view bytes) override { total += bytes.size(); }
  std::size_t total = 0;
};

// Printing a reply copies nothing the size of its payload.
TEST(CliReplyOutput, PrintingALargePayloadMakesNoCopyOfIt) {
  if (!test::kPeakRssReflectsBuffers) GTEST_SKIP() << "peak RSS means nothing under a sanitizer";
  constexpr std::size_t kPayload = 64 * 1024 * 1024;
  // A quarter of the payload: room for buffers and noise, but a single full copy would exceed it
  // fourfold.
  constexpr std::size_t kAllowed = 16 * 1024 * 1024;
  for (char fill : {'t', '\xFF'}) {  // the text path and the base64 path
    Sample s = sample("demo/big", "text/plain", std::string(kPayload, fill));
    for (bool json : {false, true}) {
      // The peak is reset after the sample is built, so the temporary copies made while building
      // it do not count against the printer.
      if (!test::reset_peak_rss()) GTEST_SKIP() << "the kernel does not reset the peak RSS";
      std::size_t before = test::current_rss_bytes();
      CountingSink out;
      if (json) {
        write_reply_json(out, s);
      } else {
        write_reply_line(out, s);
      }
      std::size_t grew = test::peak_rss_growth_since(before);
      EXPECT_LT(grew, kAllowed) << (json ? "json" : "text") << ", " << (fill == 't' ? "text" : "binary");
      // Shows that the payload really was written: at least its size as text, and four thirds of
      // it as base64. The text form of a binary payload only has to print something.
      EXPECT_GT(out.total, json && fill != 't' ? kPayload * 4 / 3 : (fill == 't' ? kPayload : 0));
    }
  }
}

// Takes the text before the first space of a line as the key. It expects keys without spaces,
// payloads of one line, and a line feed at the end of the last line too.
std::vector<std::string> keys_printed(const std::string& out) {
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    keys.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  return keys;
}

TEST(CliReplyPrinter, SortsASmallAnswerAndStreamsALargeOneInArrivalOrder) {
  using Keys = std::vector<std::string>;
  struct Case {
    std::string name;
    Keys arrive;
    std::size_t sorted_replies, sorted_bytes;
    Keys printed;
    bool streamed;
  };
  // A payload is 5 bytes. In the first case 3 replies meet a limit of 3 and are still sorted, so
  // that limit is inclusive. In the second the count passes 3 while the bytes stay far below 1000,
  // and in the third 15 bytes pass the limit of 10 with the count far below 100.
  const std::vector<Case> cases = {
      {"small: sorted", {"k/c", "k/a", "k/b"}, 3, 1000, {"k/a", "k/b", "k/c"}, false},
      {"more replies than the limit", {"k/e", "k/d", "k/c", "k/b", "k/a"}, 3, 1000,
       {"k/e", "k/d", "k/c", "k/b", "k/a"}, true},
      {"more payload than the limit", {"k/c", "k/b", "k/a"}, 100, 10, {"k/c", "k/b", "k/a"}, true},
  };
  for (const auto& c : cases) {
    StringSink out;
    ReplyPrinter printer(out, ReplyFormat::Text, c.sorted_replies, c.sorted_bytes);
    for (std::size_t i = 0; i < c.arrive.size(); ++i) {
      printer.add(sample(c.arrive[i], "text/plain", "12345"));  // 5 bytes each
      // Once streaming, each reply is out before the next arrives.
      if (printer.streaming()) EXPECT_EQ(keys_printed(out.text()).size(), i + 1) << c.name;
    }
    // A small answer is printed only here, since sorting needs all of its replies.
    printer.finish();
    EXPECT_EQ(keys_printed(out.text()), c.printed) << c.name;
    EXPECT_EQ(printer.streaming(), c.streamed) << c.name;
    EXPECT_EQ(printer.count(), c.arrive.size()) << c.name;
  }
}

}  // namespace
}  // namespace kb::cli
