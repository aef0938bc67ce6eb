#include "src/backend/encoding_header.hpp"

#include <algorithm>

namespace kb::backend {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7f;
}

}  // namespace

Status check_encoding_header(std::string_view encoding) {
  if (std::any_of(encoding.begin(), encoding.end(), is_control)) {
    return KB_FAIL("The encoding {:?} cannot be stored: it holds a control character, which a "
                   "Content-Encoding header cannot carry",
                   encoding);
  }
  if (!encoding.empty() && (is_blank(encoding.front()) || is_blank(encoding.back()))) {
    return KB_FAIL("The encoding {:?} cannot be stored: it begins or ends with a blank, which the "
                   "object store removes, so it would read back changed",
                   encoding);
  }
  return {};
}

}  // namespace kb::backend
