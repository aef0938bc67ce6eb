// Parsing never fails, and printing what was parsed gives the text back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/encoding.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kb::Encoding e = kb::Encoding::parse(text);
  check(e.to_string() == text);
  check(fmt::format("{}", e) == text);

  const std::string_view prefix = kb::known_encoding_text(e.prefix());
  check(std::string_view(text).starts_with(prefix));
  // A suffix exists exactly when bytes remain after the prefix.
  check(e.suffix().has_value() == (text.size() > prefix.size()));
  if (e.prefix() == kb::KnownEncoding::Empty) {
    for (int i = 1; i <= 20; ++i) {
      check(!text.starts_with(kb::known_encoding_text(static_cast<kb::KnownEncoding>(i))));
    }
  }
  check(kb::Encoding(e) == e);
  return 0;
}
