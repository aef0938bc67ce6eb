/*
 * Pins the defaults and printed names of sample kinds, and checks that copying a sample shares the
 * payload's bytes while key, encoding, kind and timestamp come out equal.
 */
#include <gtest/gtest.h>

#include "model/sample.hpp"

namespace kb {
namespace {

TEST(SampleKindTest, DefaultIsPutAndKindsPrintTheirNames) {
  Sample s;
  EXPECT_EQ(s.kind, SampleKind::Put);
  EXPECT_EQ(static_cast<int>(SampleKind::Put), 0);
  EXPECT_EQ(static_cast<int>(SampleKind::Delete), 1);
  EXPECT_STREQ(to_string(SampleKind::Put), "PUT");
  EXPECT_EQ(fmt::format("{}", SampleKind::Delete), "DELETE");
  // The format spec reaches the name as it would a string: width 4, aligned right, puts one blank
  // before PUT.
  EXPECT_EQ(fmt::format("{:>4}", SampleKind::Put), " PUT");
}

TEST(SampleTest, CopySharesPayloadAndCopiesTheRest) {
  auto bytes = std::vector<std::uint8_t>{'v'};
  // Taken before the vector is moved away; the same address in the copy proves that no bytes were
  // duplicated.
  const std::uint8_t* original = bytes.data();
  Timestamp ts{42, {}};
  ts.id[0] = 7;
  Sample s{KeyExpr::borrowed(keyexpr::from_str_unchecked("demo/a")),
           Value::from_bytes(std::move(bytes)).with_encoding(Encoding(KnownEncoding::TextPlain, ";x")),
           SampleKind::Delete, ts};
  Sample copy = s;
  EXPECT_EQ(copy.value.payload.slices()[0].data(), original);
  EXPECT_EQ(copy.value.encoding, s.value.encoding);
  EXPECT_EQ(copy.kind, SampleKind::Delete);
  EXPECT_EQ(copy.timestamp, ts);
  const auto* form = std::get_if<KeyExpr::Borrowed>(&copy.key_expr.form());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->ke.as_str(), "demo/a");
}

}  // namespace
}  // namespace kb
