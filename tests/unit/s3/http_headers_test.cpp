/*
 * Checks that first_unsendable_header returns the first header whose name or value holds a control
 * byte, and null when there is none.
 */
#include "src/s3/http_headers.hpp"

#include <gtest/gtest.h>

namespace kb::s3 {
namespace {

TEST(HttpHeaders, TheFirstHeaderWithAControlByteInItsNameOrValueIsUnsendable) {
  struct Case {
    const char* what;
    HttpHeaders headers;
    std::optional<std::string> unsendable;  // the name of the header refused
  };
  // A tab is the one control byte allowed. In the third row both B and C are bad, and B is
  // expected because it comes first. The NUL case passes its length, as a plain literal would end
  // at "a".
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"tab, blanks and bytes from 128 up", {{"Content-Encoding", "a\tb \x80\xff ~"}}, std::nullopt},
      {"line break in a value", {{"A", "ok"}, {"B", "x\ny"}, {"C", "\r"}}, "B"},
      {"DEL in a value", {{"A", "\x7f"}}, "A"},
      {"NUL in a value", {{"A", std::string("a\0b", 3)}}, "A"},
      {"line break in a name", {{"A", "ok"}, {"B\r\nInjected", "v"}}, "B\r\nInjected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* bad = first_unsendable_header(c.headers);
    ASSERT_EQ(bad != nullptr, c.unsendable.has_value());
    if (bad) EXPECT_EQ(bad->first, *c.unsendable);
  }
}

}  // namespace
}  // namespace kb::s3
