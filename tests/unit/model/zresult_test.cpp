/*
 * Checks how errors render, chain and convert: a located error prints message, file and line, then
 * its cause the same way, and both it and a plain text error can be held in the general Error and
 * asked for by type.
 */
#include <gtest/gtest.h>

#include "model/zresult.hpp"

namespace kb {
namespace {

TEST(ZErrorTest, PrintsMessageLocationAndCause) {
  // The codes -3 and the minimum are set but appear in neither text below.
  ZError inner{"inner", "a/b.cpp", 7, NegativeI8(-3), nullptr};
  ZError outer{"outer", "src/lib/x.cpp", 42, NegativeI8::min(), std::make_shared<const Error>(inner)};
  EXPECT_EQ(inner.display(), "inner at a/b.cpp:7.");
  EXPECT_EQ(outer.display(), "outer at src/lib/x.cpp:42. - Caused by inner at a/b.cpp:7.");
  EXPECT_EQ(fmt::format("{}", Error(outer)), outer.display());
  Error e(outer);
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->to_string(), "inner at a/b.cpp:7.");
  EXPECT_EQ(e.debug_string(), e.to_string());
}

TEST(ZErrorTest, MacroRecordsRelativeFileAndLineAndCode) {
  ZError z = KB_ZERROR("x {}", 1);
  EXPECT_EQ(z.message, "x 1");
  EXPECT_EQ(z.file, "tests/unit/model/zresult_test.cpp");
  // The macro stands three lines above this check, so the 3 must change if lines are added or
  // removed between them.
  EXPECT_EQ(z.line, static_cast<std::uint32_t>(__LINE__ - 3));
  // Without a code of its own the macro records the minimum, -128.
  EXPECT_EQ(z.code.get(), -128);
  EXPECT_EQ(KB_ZERROR_CODE(-4, "y").code.get(), -4);
}

TEST(ErrorTest, PlainErrorIsItsTextAndDowncasts) {
  Error e = PlainError{"Received update for read-only DB"};
  EXPECT_EQ(e.to_string(), "Received update for read-only DB");
  EXPECT_TRUE(e.is<PlainError>());
  EXPECT_FALSE(e.is<ZError>());
  EXPECT_EQ(e.source(), nullptr);
  Result<int> r = plain_error("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "t");
}

// Zero counts as not negative, so 0 and 5 both become -128 while -1 is kept.
TEST(NegativeI8Test, NonNegativeFallsBackToMinimum) {
  EXPECT_EQ(NegativeI8(-1).get(), -1);
  EXPECT_EQ(NegativeI8(0).get(), -128);
  EXPECT_EQ(NegativeI8(5).get(), -128);
}

}  // namespace
}  // namespace kb
