/*
 * Parses JSON5 by recursive descent straight from the caller's bytes. A Reader holds the text, one
 * byte offset and the first error; value() looks at the next character and hands over to the
 * method for that kind of value, and objects and arrays call value() again for their contents. A
 * parsing method that succeeds leaves the offset just past what it read. Failure travels up as
 * false, except from skip_blank(), which returns nothing, so its callers look at error_
 * afterwards. A byte offset is turned into a line and column only when an error is recorded.
 */
#include "host/cli/json5.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "model/utf8.hpp"

namespace kb::cli {
namespace {

using nlohmann::json;

// Both ends belong to the range.
struct CodePointRange {
  char32_t first, last;
};
#include "host/cli/json5_unicode_ranges.inc"

// Binary search, so the table must be sorted and its ranges must not overlap. With {10,20},{30,40}
// and 25, the search stops at {30,40}; the range before it ends at 20, so 25 is not in the table.
template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t cp) {
  auto after = std::upper_bound(std::begin(table), std::end(table), cp,
                                [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return after != std::begin(table) && cp <= std::prev(after)->last;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex. Setting bit 0x20 makes a letter lower case: 'B' becomes
// 'b', which gives 1 + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The grammar's identifiers: a letter (Lu, Ll, Lt, Lm, Lo, Nl), $ or _ first;
// then also combining marks (Mn, Mc), digits (Nd), connectors (Pc), ZWNJ and ZWJ.
bool is_identifier_start(char32_t cp) { return cp == '$' || cp == '_' || in_ranges(kIdentifierStart, cp); }
bool is_identifier_part(char32_t cp) {
  return is_identifier_start(cp) || cp == 0x200C || cp == 0x200D || in_ranges(kIdentifierPartOnly, cp);
}
bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }
// The grammar's white space: its own list and every space separator (Zs).
bool is_white_space(char32_t cp) {
  return cp == '\t' || cp == '\v' || cp == '\f' || cp == 0xFEFF || in_ranges(kSpaceSeparator, cp);
}

class Reader {
 public:
  // The text is borrowed, not copied, and must outlive the Reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads one value and then only blanks up to the end. It is meant to run once per Reader: the
  // offset is not reset and a recorded error is moved out.
  std::expected<json, Json5Error> read() {
    json out;
    if (value(out, 0)) {
      skip_blank();
      if (!error_ && pos_ < s_.size()) fail(pos_, "unexpected text after the value");
    }
    if (error_) return std::unexpected(std::move(*error_));
    return out;
  }

 private:
  // false once an error is recorded; the first error is the one reported.
  bool fail(std::size_t at, std::string message) {
    if (!error_) error_ = locate(at, std::move(message));
    return false;
  }

  Json5Error locate(std::size_t at, std::string message) const {
    Json5Error e{1, 1, std::move(message)};
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      auto b = static_cast<unsigned char>(s_[i]);
      // The \r of a \r\n pair is passed over without counting, and the \n after it starts the new
      // line; counting both would make one break two lines.
      bool crlf = b == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n';
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. They break lines too, and their
      // last two bytes are stepped over below.
      bool wide_break = b == 0xE2 && s_.substr(i, 2) == "\xE2\x80" && i + 2 < s_.size() &&
                        (s_[i + 2] == '\xA8' || s_[i + 2] == '\xA9');
      if (b == '\n' || (b == '\r' && !crlf) || wide_break) {
        ++e.line;
        e.column = 1;
        if (wide_break) i += 2;
      } else if ((b & 0xC0) != 0x80 && !crlf) {
        // UTF-8 continuation bytes (10xxxxxx) do not get here, so a character of several bytes
        // moves the column by one.
        ++e.column;
      }
    }
    return e;
  }

  // The character at `at`; nullopt for bytes that are not UTF-8.
  std::optional<utf8::Decoded> char_at(std::size_t at) const {
    const utf8::Decoded d = utf8::decode(s_.substr(at));
    if (!d.valid) return std::nullopt;
    return d;
  }

  // White space and comments.
  void skip_blank() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        pos_ += 2;
        while (pos_ < s_.size()) {
          auto d = char_at(pos_);
          if (!d) {
            fail(pos_, "bytes that are not UTF-8");
            return;
          }
          // The line end itself stays unread; the outer loop then skips it as a blank.
          if (is_line_terminator(d->code_point)) break;
          pos_ += d->length;
        }
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const std::size_t start = pos_;
        pos_ += 2;
        for (;;) {
          if (pos_ >= s_.size()) {
            // Reported where the comment begins, since the end of the text would not show which
            // comment is open.
            fail(start, "a comment begun with /* has no */");
            return;
          }
          if (s_.substr(pos_, 2) == "*/") break;
          auto d = char_at(pos_);
          if (!d) {
            fail(pos_, "bytes that are not UTF-8");
            return;
          }
          pos_ += d->length;
        }
        pos_ += 2;
      } else {
        auto d = char_at(pos_);
        // Bytes that are not UTF-8 also stop here without an error: the caller finds them where it
        // expects something else and reports that.
        if (!d || !(is_white_space(d->code_point) || is_line_terminator(d->code_point))) return;
        pos_ += d->length;
      }
    }
  }

  // depth is the number of objects and arrays already open around this value; the two container
  // methods receive it plus one and check the limit.
  bool value(json& out, std::size_t depth) {
    skip_blank();
    if (error_) return false;
    if (pos_ >= s_.size()) return fail(pos_, "the text ends where a value was expected");
    char c = s_[pos_];
    if (c == '{') return object(out, depth + 1);
    if (c == '[') return array(out, depth + 1);
    if (c == '"' || c == '\'') {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return number(out);
    for (auto [word, literal] : {std::pair<std::string_view, json>{"null", nullptr}, {"true", true},
                                 {"false", false}}) {
      // The word must end here: "nullable" is not null followed by more text, but falls through to
      // the error below.
      if (s_.substr(pos_, word.size()) == word && !ident_part_at(pos_ + word.size())) {
        pos_ += word.size();
        out = literal;
        return true;
      }
    }
    // Only the beginning is compared; number() checks what follows, so "NaNs" is refused there.
    if (s_.substr(pos_, 8) == "Infinity" || s_.substr(pos_, 3) == "NaN") return number(out);
    return fail(pos_, "a value was expected: an object, an array, a string, a number, true, false or null");
  }

  // Whether an identifier would go on at `at` (bytes that are not UTF-8 count:
  // they are refused there all the same).
  bool ident_part_at(std::size_t at) const {
    if (at >= s_.size()) return false;
    // A backslash could begin an escape that continues an identifier, so a word or number directly
    // before one is refused.
    if (s_[at] == '\\') return true;
    auto d = char_at(at);
    return !d || is_identifier_part(d->code_point);
  }

  bool object(json& out, std::size_t depth) {
    // The outermost container has depth 1, so 200 levels are read and the 201st is refused. The
    // check comes before any recursion, which bounds the stack used.
    if (depth > kJson5MaxDepth) return fail(pos_, "objects and arrays nest too deeply");
    ++pos_;
    out = json::object();
    std::vector<std::string> replaced_names;  // names that held a lone surrogate
    for (;;) {
      skip_blank();
      if (error_) return false;
      // Tested at the start of each round, so it accepts both an empty object and a comma before
      // the closing brace. "{,}" still fails, because a comma is no property name.
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      std::string name;
      const std::size_t name_at = pos_;
      // String values set this flag too, so it is cleared before each name and used before the
      // member's value is read.
      replaced_surrogate_ = false;
      if (!property_name(name)) return false;
      // A lone surrogate reads as U+FFFD: two names it made the same must not
      // silently pass for one, as a repeated name would.
      const bool collides = replaced_surrogate_
                                ? out.contains(name)
                                : std::find(replaced_names.begin(), replaced_names.end(), name) != replaced_names.end();
      if (collides) return fail(name_at, "two names read the same once a lone surrogate became U+FFFD");
      if (replaced_surrogate_) replaced_names.push_back(name);
      skip_blank();
      if (error_) return false;
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(pos_, "':' was expected after a property name");
      ++pos_;
      json member;
      if (!value(member, depth)) return false;
      out[std::move(name)] = std::move(member);  // a repeated name keeps the last value
      skip_blank();
      if (error_) return false;
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      } else {
        return fail(pos_, "',' or '}' was expected after a property");
      }
    }
  }

  bool array(json& out, std::size_t depth) {
    if (depth > kJson5MaxDepth) return fail(pos_, "objects and arrays nest too deeply");
    ++pos_;
    out = json::array();
    for (;;) {
      skip_blank();
      if (error_) return false;
      // As in object(), this takes an empty array and one trailing comma; "[1,,2]" fails because
      // value() finds a comma.
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      json element;
      if (!value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_blank();
      if (error_) return false;
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      } else {
        return fail(pos_, "',' or ']' was expected after an element");
      }
    }
  }

  // A string, or an identifier name (see is_identifier_start); a \u escape in
  // a name must stand for a character the name could hold as it is.
  bool property_name(std::string& out) {
    if (pos_ >= s_.size()) return fail(pos_, "the text ends where a property name was expected");
    if (s_[pos_] == '"' || s_[pos_] == '\'') return string(out);
    bool first = true;
    while (pos_ < s_.size()) {
      const std::size_t at = pos_;
      if (s_[pos_] == '\\') {
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') return fail(at, "only backslash-u escapes may appear in a name");
        pos_ += 2;
        char32_t cp = 0;
        if (!unicode_escape(at, cp)) return false;
        // The decoded character meets the same test as a plain one, so an escape cannot bring a
        // space or a leading digit into a name.
        if (!(first ? is_identifier_start(cp) : is_identifier_part(cp))) {
          return fail(at, "a backslash-u escape in a name must stand for a letter, $, _ or (not first) a digit, mark, connector or joiner");
        }
        utf8::append(out, cp);
      } else {
        auto d = char_at(pos_);
        if (!d) return fail(pos_, "bytes that are not UTF-8");
        // The first character that cannot belong to the name ends it without an error; the caller
        // then looks for the colon.
        if (!(first ? is_identifier_start(d->code_point) : is_identifier_part(d->code_point))) break;
        out.append(s_.substr(pos_, d->length));
        pos_ += d->length;
      }
      first = false;
    }
    // Still set only when not a single character was accepted, so an empty unquoted name is
    // refused.
    if (first) return fail(pos_, "a property name was expected: a string or an identifier");
    return true;
  }

  // After "\u": four hex digits, or two escapes for a surrogate pair. Half of
  // a pair stays a lone surrogate, which the caller refuses or replaces.
  bool unicode_escape(std::size_t at, char32_t& cp) {
    auto four = [&](char32_t& v) {
      // The offset moves only when all four digits are good, so a failed attempt consumes nothing.
      if (pos_ + 4 > s_.size()) return false;
      v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!is_hex(s_[pos_ + k])) return false;
        v = (v << 4) | static_cast<char32_t>(hex_value(s_[pos_ + k]));
      }
      pos_ += 4;
      return true;
    };
    if (!four(cp)) return fail(at, "backslash-u needs four hexadecimal digits");
    // Only a high half looks for a partner; a low half that comes first is returned alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
      const std::size_t second = pos_;
      pos_ += 2;
      char32_t low = 0;
      if (four(low) && low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        return true;
      }
      pos_ = second;  // not the other half: it is read as an escape of its own
    }
    return true;
  }

  // Called with the offset on the opening quote. The other kind of quote is ordinary text inside,
  // and the result is appended to out.
  bool string(std::string& out) {
    const std::size_t start = pos_;
    const char quote = s_[pos_++];
    for (;;) {
      if (pos_ >= s_.size()) return fail(start, "a string has no closing quote");
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      // Only these two are refused bare; U+2028 and U+2029 may stand in a string as they are.
      if (c == '\n' || c == '\r') return fail(pos_, "a line break inside a string needs a backslash before it");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      auto d = char_at(pos_);
      if (!d) return fail(pos_, "bytes that are not UTF-8");
      out.append(s_.substr(pos_, d->length));
      pos_ += d->length;
    }
  }

  // Called with the offset on the backslash. Cases that break leave the offset on the last
  // character of the escape, and the step at the end passes it; cases of other lengths move it
  // themselves and return.
  bool escape(std::string& out) {
    const std::size_t at = pos_++;
    if (pos_ >= s_.size()) return fail(at, "a string has no closing quote");
    char e = s_[pos_];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0':
        if (pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) return fail(at, "backslash-0 cannot be followed by a digit");
        out += '\0';
        break;
      case 'x': {
        if (pos_ + 2 >= s_.size() || !is_hex(s_[pos_ + 1]) || !is_hex(s_[pos_ + 2])) {
          return fail(at, "backslash-x needs two hexadecimal digits");
        }
        // The two digits name a code point, not a raw byte: \xE9 is appended as the two bytes C3
        // A9, so the result stays UTF-8.
        utf8::append(out, static_cast<char32_t>(hex_value(s_[pos_ + 1]) * 16 + hex_value(s_[pos_ + 2])));
        pos_ += 3;
        return true;
      }
      case 'u': {
        ++pos_;
        char32_t cp = 0;
        if (!unicode_escape(at, cp)) return false;
        // UTF-8 cannot hold a lone surrogate: it reads as U+FFFD, as the
        // standard replaces a code unit it cannot convert.
        if (is_surrogate(cp)) replaced_surrogate_ = true;
        utf8::append(out, cp);
        return true;
      }
      case '\n': break;  // a line continuation adds nothing
      case '\r':
        // \r\n is one line break, so both characters belong to the continuation; otherwise the \n
        // left over would be refused as a bare line break.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
        break;
      default: {
        if (is_digit(e)) return fail(at, "a digit cannot be escaped");
        auto d = char_at(pos_);
        if (!d) return fail(pos_, "bytes that are not UTF-8");
        // U+2028 and U+2029 continue the line; any other character stands for itself.
        if (!is_line_terminator(d->code_point)) out.append(s_.substr(pos_, d->length));
        pos_ += d->length;
        return true;
      }
    }
    ++pos_;
    return true;
  }

  // Takes the sign first, then tries the two words, hexadecimal and decimal. The sign is applied
  // to the finished magnitude, so it works the same for all forms.
  bool number(json& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '+' || s_[pos_] == '-') negative = s_[pos_++] == '-';
    auto special = [&](std::string_view word, double v) {
      if (s_.substr(pos_, word.size()) != word) return false;
      pos_ += word.size();
      out = negative ? -v : v;
      return true;
    };
    bool ok = special("Infinity", std::numeric_limits<double>::infinity()) ||
              special("NaN", std::numeric_limits<double>::quiet_NaN());
    if (!ok) {
      if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
        ok = hexadecimal(start, negative, out);
      } else {
        ok = decimal(start, negative, out);
      }
    }
    if (!ok) return false;
    // Catches what the digit loops stopped at, such as the second point in "1.2.3" or the letter
    // in "12px".
    if (ident_part_at(pos_) || (pos_ < s_.size() && s_[pos_] == '.')) {
      return fail(pos_, "a number must not be followed by a letter, a digit or a point");
    }
    return true;
  }

  bool hexadecimal(std::size_t start, bool negative, json& out) {
    pos_ += 2;
    std::size_t digits = pos_;
    while (pos_ < s_.size() && is_hex(s_[pos_])) ++pos_;
    if (pos_ == digits) return fail(start, "0x needs hexadecimal digits");
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, 16);
    (void)end;
    // The digits are known to be good, so the only failure is a value above 64 bits. It is then
    // built as a double: 0x10000000000000000 becomes 2 to the 64th.
    if (ec != std::errc()) {
      double d = 0;
      for (std::size_t i = digits; i < pos_; ++i) d = d * 16 + hex_value(s_[i]);
      out = negative ? -d : d;
    } else {
      store_integer(v, negative, out);
    }
    return true;
  }

  bool decimal(std::size_t start, bool negative, json& out) {
    std::size_t digits = pos_;
    std::size_t int_digits = 0;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++int_digits;
    // "0" and "0.5" pass, having one digit before the point; "05" and "00" do not.
    if (int_digits > 1 && s_[digits] == '0') return fail(start, "a number cannot start with 0 followed by digits");
    bool integral = true;
    std::size_t frac_digits = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++frac_digits;
    }
    // Either side of the point may be empty, but not both: "5." and ".5" are numbers, "." is not.
    if (int_digits == 0 && frac_digits == 0) return fail(start, "a number needs digits");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      std::size_t exp_digits = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == exp_digits) return fail(start, "an exponent needs digits");
    }
    // A number without point or exponent stays an exact integer if it fits 64 bits;
    // 18446744073709551616 is one too large and goes on to strtod.
    if (integral) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v);
      (void)end;
      if (ec == std::errc()) {
        store_integer(v, negative, out);
        return true;
      }
    }
    // strtod, not from_chars: it gives infinity for a number too large, as the grammar does.
    std::string text(s_.substr(digits, pos_ - digits));
    // strtod needs a terminating zero, which a view into the text does not have, hence the copy.
    double d = std::strtod(text.c_str(), nullptr);
    out = negative ? -d : d;
    return true;
  }

  // Keeps integers exact where the JSON value has a type for them: unsigned when not negative,
  // signed down to -2^63, and a double beyond that.
  static void store_integer(std::uint64_t v, bool negative, json& out) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out = v;
    } else if (v == 0) {
      out = -0.0;  // the grammar's -0 is a number of its own
    } else if (v <= kMinMagnitude) {
      // The subtraction wraps, so no signed overflow occurs even for 2^63, whose negative fits
      // while the positive does not.
      out = static_cast<std::int64_t>(0 - v);
    } else {
      out = -static_cast<double>(v);
    }
  }

  std::string_view s_;
  // A byte offset, at most the size of the text, since substr throws beyond that. It goes back
  // only in unicode_escape().
  std::size_t pos_ = 0;
  bool replaced_surrogate_ = false;  // since the last property name began
  // Set whenever a parsing method has returned false; read() relies on this to tell failure from
  // success.
  std::optional<Json5Error> error_;
};

}  // namespace

// The Reader lives only for this call; the value and the error own their strings, so the text may
// go afterwards.
std::expected<json, Json5Error> parse_json5(std::string_view text) { return Reader(text).read(); }

}  // namespace kb::cli
