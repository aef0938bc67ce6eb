#include "src/s3/credentials/profile_file.hpp"

#include <fmt/format.h>

#include "src/s3/ascii.hpp"

namespace kb::s3 {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_blanks(std::string_view s) { return trim(s, " \t\r", " \t\r"); }

// The profile a section header names; none for a section that is not a
// profile of this kind of file (it is skipped with its settings).
std::optional<std::string> profile_of(std::string_view header, ProfileFileKind kind) {
  if (kind == ProfileFileKind::Credentials) return std::string(header);
  if (header == "default") return std::string(header);
  if (header.starts_with("profile") && header.size() > 7 && is_blank(header[7])) {
    std::string_view name = trim_blanks(header.substr(8));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;  // [sso-session x], [services x], or a bare [x] in config
}

}  // namespace

Result<Profiles> parse_profile_file(std::string_view text, ProfileFileKind kind) {
  Profiles profiles;
  Profile* current = nullptr;
  bool in_section = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view line = trim_blanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        return KB_FAIL("line {}: a section header must end with ']'", line_number);
      }
      const std::string_view header = trim_blanks(line.substr(1, line.size() - 2));
      if (header.empty()) return KB_FAIL("line {}: the section name is empty", line_number);
      in_section = true;
      auto name = profile_of(header, kind);
      current = name ? &profiles[*name] : nullptr;
      continue;
    }
    if (is_blank(raw.front())) {
      // A nested setting (e.g. under "s3 ="): not a credential, kept out.
      if (!in_section) return KB_FAIL("line {}: a setting comes before any [section]", line_number);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return KB_FAIL("line {}: expected [section], key = value or a comment", line_number);
    }
    const std::string_view key = trim_blanks(line.substr(0, equals));
    if (key.empty()) return KB_FAIL("line {}: the key before '=' is empty", line_number);
    if (!in_section) return KB_FAIL("line {}: a setting comes before any [section]", line_number);
    if (current != nullptr) (*current)[ascii_lower(key)] = std::string(trim_blanks(line.substr(equals + 1)));
  }
  return profiles;
}

}  // namespace kb::s3
