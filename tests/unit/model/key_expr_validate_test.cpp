/*
 * Fixes the contract of the key expression validator: which text it refuses, with which code,
 * message and source location, and which text it accepts. Accepted text comes back as a view of
 * the caller's bytes and costs no allocation, while a refusal allocates to build its error. When a
 * text breaks several rules, the table also settles which one is reported.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "model/key_expr/borrowed.hpp"
#include "tests/support/allocation_counter.hpp"

namespace kb {
namespace {

// Expected message for each error code; the placeholder takes the whole refused text, not just the
// offending chunk.
const std::map<int, std::string> kMessages = {
    {-1, "Invalid Key Expr `{}`: lone `$*`s must be replaced by `*` to reach canon-form"},
    {-2, "Invalid Key Expr `{}`: `**/*` must be replaced by `*/**` to reach canon-form"},
    {-3, "Invalid Key Expr `{}`: `**/**` must be replaced by `**` to reach canon-form"},
    {-4, "Invalid Key Expr `{}`: empty chunks are forbidden, as well as leading and trailing "
         "slashes"},
    {-5, "Invalid Key Expr `{}`: `*` and `**` may only be preceded an followed by `/`"},
    {-6, "Invalid Key Expr `{}`: `$` is not allowed after `$*`"},
    {-7, "Invalid Key Expr `{}`: `#` and `?` are forbidden characters"},
    {-8, "Invalid Key Expr `{}`: `$` is only allowed in `$*`"},
};

struct RejectCase {
  std::string text;
  int code;
};

TEST(KeyExprValidate, RejectsWithTheBrokenRule) {
  // Some rows turn on where a star belongs. In `$**` the second `*` is not part of a `$*`, which
  // gives -5, while in `a$$*` the first `$` is followed by another `$`, which gives -8.
  const RejectCase cases[] = {
      // lone `$*`, wherever the chunk stands
      {"$*", -1}, {"a/$*/b", -1}, {"**/$*", -1}, {"$*/**", -1},
      // `**/*`
      {"**/*", -2}, {"a/**/*/b", -2},
      // `**/**`
      {"**/**", -3}, {"a/**/**/b", -3}, {"*/**/**", -3},
      // empty chunks
      {"", -4}, {"/a", -4}, {"a/", -4}, {"a//b", -4}, {"/", -4}, {"**/", -4},
      // `*` not closing a `$*` inside a longer chunk
      {"a*", -5}, {"*a", -5}, {"***", -5}, {"a**b", -5}, {"$**", -5}, {"a/b*", -5},
      {"*$*", -5},
      // `$*$`
      {"a$*$*", -6}, {"a$*$b", -6},
      // forbidden bytes
      {"a#b", -7}, {"c/d?", -7}, {"#", -7},
      // `$` without `*`
      {"a$", -8}, {"a$b", -8}, {"a$/b", -8}, {"$", -8}, {"a$$*", -8},
      // chunk rules are checked before byte rules
      {"a#/b//c", -4}, {"a?/**/**", -3}, {"$/a*", -5},
      // among byte rules the first offending byte decides
      {"a$/#", -8}, {"a#/$", -7}, {"a$*$/#", -6}, {"?/a$*$", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: `" + c.text + "`");
    const auto r = keyexpr::try_from(c.text);
    ASSERT_FALSE(r.has_value());
    const ZError* z = r.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->code.get(), c.code);
    // The format string is looked up at run time, so it must be wrapped in fmt::runtime to get
    // past fmt's compile-time check.
    EXPECT_EQ(z->message, fmt::format(fmt::runtime(kMessages.at(c.code)), c.text));
    EXPECT_EQ(z->file, "model/key_expr/borrowed.cpp");
    EXPECT_GT(z->line, 0u);
    // The validator's error is the root cause itself and wraps no other.
    EXPECT_EQ(r.error().source(), nullptr);
  }
}

TEST(KeyExprValidate, EachRuleIsReportedFromItsOwnPlace) {
  // Keyed by source line, so emplace drops a second rule reported from the same line. Eight texts,
  // one for each code, must therefore leave eight entries.
  std::map<std::uint32_t, int> code_by_line;
  for (const char* text : {"$*", "**/*", "**/**", "", "a*", "a$*$*", "a#", "a$"}) {
    const auto r = keyexpr::try_from(text);
    ASSERT_FALSE(r.has_value()) << text;
    const ZError* z = r.error().as<ZError>();
    code_by_line.emplace(z->line, z->code.get());
  }
  EXPECT_EQ(code_by_line.size(), 8u);
}

TEST(KeyExprValidate, AcceptsCanonicalTextAsAViewOfTheSameBytes) {
  const std::string accepted[] = {
      "a", "a/b/c", "*", "**", "*/**", "**/a/**", "*/*/**", "a/*/**/b", "a$*b", "$*a", "a$*",
      "a$*b$*c", "$*a$*", "**/a$*", "demo/**", "caf\xc3\xa9/x", "a b/~!@%^&()=+[]{}",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE("text: `" + text + "`");
    const auto r = keyexpr::try_from(text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The same address and length prove that the result is a view, so it is valid only while the
    // caller's string lives.
    EXPECT_EQ(r->as_str().data(), text.data());
    EXPECT_EQ(r->as_str().size(), text.size());
  }
}

TEST(KeyExprValidate, AllocatesOnlyToBuildAnError) {
  const std::string good = "demo/sensors/**/room$*/temp/*";
  // Differs from the good text only in the missing last `*`, which leaves a trailing slash and
  // thus an empty chunk.
  const std::string bad = "demo/sensors/**/room$*/temp/";
  std::size_t on_success = 0;
  std::size_t on_failure = 0;
  bool ok = false;
  bool rejected = false;
  {
    // Results go into plain locals inside the scope, and the expectations run after it, so that
    // test macros add nothing to the count.
    test_support::AllocationCounter counter;
    ok = keyexpr::try_from(good).has_value();
    on_success = counter.count();
  }
  {
    test_support::AllocationCounter counter;
    rejected = !keyexpr::try_from(bad).has_value();
    on_failure = counter.count();
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(on_success, 0u);
  EXPECT_TRUE(rejected);
  EXPECT_GT(on_failure, 0u);  // the counter does see allocations
}

TEST(KeyExprValidate, ErrorPrintsMessageAndLocation) {
  const auto r = keyexpr::try_from("a//b");
  ASSERT_FALSE(r.has_value());
  const ZError* z = r.error().as<ZError>();
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Invalid Key Expr `a//b`: empty chunks are forbidden, as well as leading "
                        "and trailing slashes at model/key_expr/borrowed.cpp:{}.",
                        z->line));
}

}  // namespace
}  // namespace kb
