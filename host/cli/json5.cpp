#include "host/cli/json5.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace kb::cli {
namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool is_ascii_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }
// The grammar's white space: its own list and every space separator.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case '\t': case '\v': case '\f': case ' ': case 0xA0: case 0xFEFF: case 0x1680: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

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
      bool crlf = b == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n';
      bool wide_break = b == 0xE2 && s_.substr(i, 2) == "\xE2\x80" && i + 2 < s_.size() &&
                        (s_[i + 2] == '\xA8' || s_[i + 2] == '\xA9');
      if (b == '\n' || (b == '\r' && !crlf) || wide_break) {
        ++e.line;
        e.column = 1;
        if (wide_break) i += 2;
      } else if ((b & 0xC0) != 0x80 && !crlf) {
        ++e.column;
      }
    }
    return e;
  }

  // The code point at `at` and its length in bytes; nullopt for bytes that are not UTF-8.
  std::optional<std::pair<char32_t, std::size_t>> decode(std::size_t at) const {
    auto b0 = static_cast<unsigned char>(s_[at]);
    if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
    std::size_t n = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
    if (n == 0 || at + n > s_.size()) return std::nullopt;
    char32_t cp = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s_[at + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, n};
  }

  // White space and comments.
  void skip_blank() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size()) {
          auto cp = decode(pos_);
          if (cp && is_line_terminator(cp->first)) break;
          pos_ += cp ? cp->second : 1;
        }
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail(pos_, "a comment begun with /* has no */");
          pos_ = s_.size();
          return;
        }
        pos_ = end + 2;
      } else {
        auto cp = decode(pos_);
        if (!cp || !(is_white_space(cp->first) || is_line_terminator(cp->first))) return;
        pos_ += cp->second;
      }
    }
  }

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
      if (s_.substr(pos_, word.size()) == word && !ident_part_at(pos_ + word.size())) {
        pos_ += word.size();
        out = literal;
        return true;
      }
    }
    if (s_.substr(pos_, 8) == "Infinity" || s_.substr(pos_, 3) == "NaN") return number(out);
    return fail(pos_, "a value was expected: an object, an array, a string, a number, true, false or null");
  }

  bool ident_part_at(std::size_t at) const {
    if (at >= s_.size()) return false;
    char c = s_[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto cp = decode(at);
      return !cp || !(is_white_space(cp->first) || is_line_terminator(cp->first));
    }
    return is_ascii_ident_start(c) || is_digit(c) || c == '\\';
  }

  bool object(json& out, std::size_t depth) {
    if (depth > kJson5MaxDepth) return fail(pos_, "objects and arrays nest too deeply");
    ++pos_;
    out = json::object();
    for (;;) {
      skip_blank();
      if (error_) return false;
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      std::string name;
      if (!property_name(name)) return false;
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

  // A string, or an identifier name (letters, digits, $, _, \u escapes; any
  // character past ASCII counts as a letter).
  bool property_name(std::string& out) {
    if (pos_ >= s_.size()) return fail(pos_, "the text ends where a property name was expected");
    if (s_[pos_] == '"' || s_[pos_] == '\'') return string(out);
    bool first = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (is_ascii_ident_start(c) || (!first && is_digit(c))) {
        out += c;
        ++pos_;
      } else if (c == '\\') {
        std::size_t at = pos_;
        if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') return fail(at, "only \\u escapes may appear in a name");
        pos_ += 2;
        char32_t cp = 0;
        if (!unicode_escape(at, cp)) return false;
        bool fits = cp >= 0x80 || (cp < 0x80 && (is_ascii_ident_start(static_cast<char>(cp)) ||
                                                 (!first && is_digit(static_cast<char>(cp)))));
        if (!fits) return fail(at, "a \\u escape in a name must stand for a letter, a digit, $ or _");
        append_utf8(out, cp);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        auto cp = decode(pos_);
        if (!cp) return fail(pos_, "bytes that are not UTF-8");
        if (is_white_space(cp->first) || is_line_terminator(cp->first)) break;
        out.append(s_.substr(pos_, cp->second));
        pos_ += cp->second;
      } else {
        break;
      }
      first = false;
    }
    if (first) return fail(pos_, "a property name was expected: a string or an identifier");
    return true;
  }

  // After "\u": four hex digits, two escapes for a surrogate pair.
  bool unicode_escape(std::size_t at, char32_t& cp) {
    auto four = [&](char32_t& v) {
      if (pos_ + 4 > s_.size()) return false;
      v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!is_hex(s_[pos_ + k])) return false;
        v = (v << 4) | static_cast<char32_t>(hex_value(s_[pos_ + k]));
      }
      pos_ += 4;
      return true;
    };
    if (!four(cp)) return fail(at, "\\u needs four hexadecimal digits");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "a \\u escape holds half of a surrogate pair");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return fail(at, "a \\u escape holds half of a surrogate pair");
      pos_ += 2;
      if (!four(low) || low < 0xDC00 || low > 0xDFFF) {
        return fail(at, "a \\u escape holds half of a surrogate pair");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
  }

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
      if (c == '\n' || c == '\r') return fail(pos_, "a line break inside a string needs a \\ before it");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      auto cp = decode(pos_);
      if (!cp) return fail(pos_, "bytes that are not UTF-8");
      out.append(s_.substr(pos_, cp->second));
      pos_ += cp->second;
    }
  }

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
        if (pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) return fail(at, "\\0 cannot be followed by a digit");
        out += '\0';
        break;
      case 'x': {
        if (pos_ + 2 >= s_.size() || !is_hex(s_[pos_ + 1]) || !is_hex(s_[pos_ + 2])) {
          return fail(at, "\\x needs two hexadecimal digits");
        }
        append_utf8(out, static_cast<char32_t>(hex_value(s_[pos_ + 1]) * 16 + hex_value(s_[pos_ + 2])));
        pos_ += 3;
        return true;
      }
      case 'u': {
        ++pos_;
        char32_t cp = 0;
        if (!unicode_escape(at, cp)) return false;
        append_utf8(out, cp);
        return true;
      }
      case '\n': break;  // a line continuation adds nothing
      case '\r':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
        break;
      default: {
        if (is_digit(e)) return fail(at, "a digit cannot be escaped");
        auto cp = decode(pos_);
        if (!cp) return fail(pos_, "bytes that are not UTF-8");
        // U+2028 and U+2029 continue the line; any other character stands for itself.
        if (!is_line_terminator(cp->first)) out.append(s_.substr(pos_, cp->second));
        pos_ += cp->second;
        return true;
      }
    }
    ++pos_;
    return true;
  }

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
    if (int_digits > 1 && s_[digits] == '0') return fail(start, "a number cannot start with 0 followed by digits");
    bool integral = true;
    std::size_t frac_digits = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return fail(start, "a number needs digits");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      std::size_t exp_digits = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == exp_digits) return fail(start, "an exponent needs digits");
    }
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
    double d = std::strtod(text.c_str(), nullptr);
    out = negative ? -d : d;
    return true;
  }

  static void store_integer(std::uint64_t v, bool negative, json& out) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out = v;
    } else if (v == 0) {
      out = -0.0;  // the grammar's -0 is a number of its own
    } else if (v <= kMinMagnitude) {
      out = static_cast<std::int64_t>(0 - v);
    } else {
      out = -static_cast<double>(v);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Json5Error> error_;
};

}  // namespace

std::expected<json, Json5Error> parse_json5(std::string_view text) { return Reader(text).read(); }

}  // namespace kb::cli
