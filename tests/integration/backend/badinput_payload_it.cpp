// A 100 MiB payload put and read back through the storage against the local
// store, with the process's peak memory growth measured for each direction.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/zslice.hpp"
#include "tests/support/peak_rss.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {
namespace {

constexpr std::size_t kPayload = 100u << 20;

// A xorshift generator with a fixed start gives the same bytes on every run, varied enough that a
// lost, shifted or repeated piece shows in the comparison. The start must not be zero, or every
// byte would be zero.
std::vector<std::uint8_t> patterned(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

TEST(BadInputPayload, HundredMiBRoundTripWithinThreeTimesItsSize) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("big"), {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  Sample sample{ke("demo/big"), Value{ZBuf(patterned(kPayload)), KnownEncoding::ApplicationOctetStream}};
  const ContiguousBytes sent = contiguous_bytes(sample.value.payload);
  // A copy of its own, as the sample is moved into the put. It is made before the baseline is
  // read, so its 100 MiB do not count as growth.
  const std::vector<std::uint8_t> expected(sent.bytes().begin(), sent.bytes().end());

  const bool reset = reset_peak_rss();
  std::size_t before = current_rss_bytes();
  auto put = plugin.runtime().run((*storage)->on_sample(std::move(sample)));
  const std::size_t put_growth = peak_rss_growth_since(before);
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(*put, host::InsertionOutcome::Inserted);

  // Starts afresh, so that the put's peak is not charged to the query.
  reset_peak_rss();
  before = current_rss_bytes();
  auto got = plugin.query(**storage, "demo/big");
  // Read before the payload is made contiguous for the check, so that this step's memory stays out
  // of the figure.
  const std::size_t get_growth = peak_rss_growth_since(before);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  const ContiguousBytes back = contiguous_bytes(got->front().value.payload);
  // Must stop the test on a mismatch: std::equal below takes its length from back alone and would
  // read past the end of a shorter expected.
  ASSERT_EQ(back.bytes().size(), kPayload);
  EXPECT_TRUE(std::equal(back.bytes().begin(), back.bytes().end(), expected.begin()));

  RecordProperty("put peak rss growth", std::to_string(put_growth));
  RecordProperty("get peak rss growth", std::to_string(get_growth));
  std::fprintf(stderr, "100 MiB payload: peak RSS growth put %zu MiB, get %zu MiB\n", put_growth >> 20,
               get_growth >> 20);
  // The bound of 300 MiB is checked only where the peak could be reset and reflects buffers;
  // elsewhere the figures are just reported.
  if (reset && kPeakRssReflectsBuffers) {
    EXPECT_LT(put_growth, 3 * kPayload);
    EXPECT_LT(get_growth, 3 * kPayload);
  }
}

}  // namespace
}  // namespace kb::test
