/*
 * Tests an encoding in two steps, its characters first and then its two ends, and stops at the
 * first violation with an error that quotes the text.
 */
#include "src/backend/encoding_header.hpp"

#include "src/s3/http_headers.hpp"

namespace kb::backend {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Status check_encoding_header(std::string_view encoding) {
  if (!s3::is_valid_header_value(encoding)) {
    return KB_FAIL("The encoding {:?} cannot be stored: it holds a control character, which a "
                   "Content-Encoding header cannot carry",
                   encoding);
  }
  // An empty encoding skips this test, since front() and back() need at least one character.
  if (!encoding.empty() && (is_blank(encoding.front()) || is_blank(encoding.back()))) {
    return KB_FAIL("The encoding {:?} cannot be stored: it begins or ends with a blank, which the "
                   "object store removes, so it would read back changed",
                   encoding);
  }
  return {};
}

}  // namespace kb::backend
