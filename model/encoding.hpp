#pragma once
// Encodings: a known prefix from a fixed table and an optional suffix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace kb {

enum class KnownEncoding : std::uint8_t {
  Empty = 0,
  ApplicationOctetStream = 1,
  ApplicationCustom = 2,
  TextPlain = 3,
  ApplicationProperties = 4,
  ApplicationJson = 5,
  ApplicationSql = 6,
  ApplicationInteger = 7,
  ApplicationFloat = 8,
  ApplicationXml = 9,
  ApplicationXhtmlXml = 10,
  ApplicationXWwwFormUrlencoded = 11,
  TextJson = 12,
  TextHtml = 13,
  TextXml = 14,
  TextCss = 15,
  TextCsv = 16,
  TextJavascript = 17,
  ImageJpeg = 18,
  ImagePng = 19,
  ImageGif = 20,
};

std::string_view known_encoding_text(KnownEncoding e) noexcept;

class Encoding {
 public:
  Encoding(KnownEncoding prefix = KnownEncoding::Empty) : prefix_(prefix) {}  // NOLINT: implicit
  // The prefix with a suffix owned by the encoding.
  Encoding(KnownEncoding prefix, std::string suffix) : prefix_(prefix), suffix_(std::move(suffix)) {}
  // The prefix with a suffix that refers to fixed text of the program.
  static Encoding with_static_suffix(KnownEncoding prefix, std::string_view suffix) {
    Encoding e(prefix);
    e.suffix_ = suffix;
    return e;
  }
  // Never fails: the first table member (1..20) whose text prefixes `s` wins.
  static Encoding parse(std::string s);

  KnownEncoding prefix() const noexcept { return prefix_; }
  std::optional<std::string_view> suffix() const noexcept;
  // Prefix text followed by the suffix.
  std::string to_string() const;

  friend bool operator==(const Encoding& a, const Encoding& b) {
    return a.prefix_ == b.prefix_ && a.suffix() == b.suffix();
  }

 private:
  KnownEncoding prefix_;
  std::variant<std::monostate, std::string, std::string_view> suffix_;
};

}  // namespace kb

// Prints the text form; width and fill are not applied.
template <>
struct fmt::formatter<kb::Encoding> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const kb::Encoding& e, format_context& ctx) const {
    auto s = e.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
