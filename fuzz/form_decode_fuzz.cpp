// Form decoding takes any text without crashing and always yields UTF-8; a
// name and value sent with every byte percent-encoded come back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/selector.hpp"
#include "model/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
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
    check(kb::utf8::is_valid(name));
    check(kb::utf8::is_valid(value));
  }
  (void)kb::Parameters(input).get_bools({"_anyke", "x"});

  // The first zero byte, if any, splits the input into a name and a value.
  const auto split = input.find('\0');
  const std::string_view name = input.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? "" : input.substr(split + 1);
  const auto pairs = kb::form_urlencoded_parse(percent_encode_all(name) + "=" + percent_encode_all(value));
  check(pairs.size() == 1);
  if (kb::utf8::is_valid(name)) check(pairs[0].first == name);
  if (kb::utf8::is_valid(value)) check(pairs[0].second == value);
  return 0;
}
