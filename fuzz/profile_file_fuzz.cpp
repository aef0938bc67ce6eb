// The shared credentials and config files' parser on arbitrary bytes: it
// must end, give every line's key trimmed and lowercased, and never quote a
// refused line in its error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/s3/credentials/profile_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = (data[0] & 1) ? kb::s3::ProfileFileKind::Config : kb::s3::ProfileFileKind::Credentials;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto profiles = kb::s3::parse_profile_file(text, kind);
  if (!profiles) {
    const std::string message = profiles.error().to_string();
    if (!message.starts_with("line ")) std::abort();
    return 0;
  }
  for (const auto& [name, profile] : *profiles) {
    if (name.empty()) std::abort();
    for (const auto& [key, value] : profile) {
      if (key.empty() || key.front() == ' ' || key.back() == ' ') std::abort();
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
      if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
    }
  }
  return 0;
}
