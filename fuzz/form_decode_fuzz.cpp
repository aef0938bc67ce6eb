// Form decoding takes any text without crashing and always yields UTF-8; a
// name and value sent with every byte percent-encoded come back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/selector.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b <= 0x7F) {
      n = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string percent_encode_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const auto& [name, value] : kb::form_urlencoded_parse(input)) {
    check(is_utf8(name));
    check(is_utf8(value));
  }
  (void)kb::Parameters(input).get_bools({"_anyke", "x"});

  // The first zero byte, if any, splits the input into a name and a value.
  const auto split = input.find('\0');
  const std::string_view name = input.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? "" : input.substr(split + 1);
  const auto pairs = kb::form_urlencoded_parse(percent_encode_all(name) + "=" + percent_encode_all(value));
  check(pairs.size() == 1);
  if (is_utf8(name)) check(pairs[0].first == name);
  if (is_utf8(value)) check(pairs[0].second == value);
  return 0;
}
