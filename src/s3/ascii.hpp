#pragma once
// ASCII text handling for protocol tokens (header names, host names, XML
// values): case folding, case-insensitive comparison and trimming.

#include <string>
#include <string_view>

namespace kb::s3 {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Space, tab, carriage return and line feed.
inline constexpr std::string_view kBlanks = " \t\r\n";

// `s` without the bytes of `front` at its start and of `back` at its end.
inline std::string_view trim(std::string_view s, std::string_view front = kBlanks,
                             std::string_view back = kBlanks) {
  const auto first = s.find_first_not_of(front);
  if (first == std::string_view::npos) return {};
  s.remove_prefix(first);
  const auto last = s.find_last_not_of(back);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace kb::s3
