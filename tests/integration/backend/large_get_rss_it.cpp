// Peak memory of reading one large object, through the S3 client and through
// a storage's host interface, against the local S3 server. A measurement, not
// a timed check: disabled by default, run on a server of its own with room
// for it (the store frees deleted objects only after hours):
//   KB_RGW_MEMSTORE_BYTES=6442450944 KB_RGW_DIR=/tmp/kb-rss scripts/with-rgw.sh \
//     build/tests/kb_integration_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='*LargeGetRss*'
// It stores objects of 100 MiB and 1 GiB in the local server on the way.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/s3/client.hpp"
#include "tests/support/peak_rss.hpp"
#include "tests/support/rgw_env.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/s3_plugin_fixture.hpp"

namespace kb::test {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Peak resident growth over the current size while `read` runs; `read` gives
// the bytes it read.
template <class F>
std::pair<std::size_t, std::size_t> peak_growth_of(F read) {
  EXPECT_TRUE(reset_peak_rss()) << "the kernel does not let the peak be reset";
  const std::size_t before = current_rss_bytes();
  const std::size_t bytes = read();
  return {bytes, peak_rss_growth_since(before)};
}

TEST(LargeGetRss, DISABLED_OneObjectIsHeldOnceOnTheWayFromTheStoreToTheCaller) {
  if (!kPeakRssReflectsBuffers) GTEST_SKIP() << "a sanitizer's shadow memory hides what is buffered";
  KB_REQUIRE_LOCAL_S3(s3);
  auto env = rgw_env();
  ASSERT_TRUE(env);
  auto client = s3::Client::create(env->credentials(), std::nullopt, env->endpoint, nullptr);
  ASSERT_TRUE(client) << client.error().to_string();
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("rss");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  for (const std::size_t size : {std::size_t{100} << 20, std::size_t{1} << 30}) {
    SCOPED_TRACE(size);
    {
      std::vector<std::uint8_t> body(size);
      for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<std::uint8_t>(i >> 12);
      auto put = run_awaitable((*client)->put_object(s3::PutObjectInput(bucket, "big", std::move(body))));
      ASSERT_TRUE(put) << put.error().to_string();
    }
    const auto [client_bytes, client_peak] = peak_growth_of([&]() -> std::size_t {
      auto got = run_awaitable((*client)->get_object(bucket, "big"));
      EXPECT_TRUE(got) << got.error().to_string();
      return got ? got->body.size() : 0;
    });
    const auto [storage_bytes, storage_peak] = peak_growth_of([&]() -> std::size_t {
      auto got = plugin.query(**storage, "demo/big");
      EXPECT_TRUE(got) << got.error().to_string();
      return got && got->size() == 1 ? got->front().value.payload.len() : 0;
    });
    const std::string label = fmt::format("{} MiB", size >> 20);
    RecordProperty(label + " client peak MiB", static_cast<int>(client_peak / kMiB));
    RecordProperty(label + " storage peak MiB", static_cast<int>(storage_peak / kMiB));
    std::printf("get of %s: S3 client peak growth %.0f MiB (%.2f x the body), storage %.0f MiB (%.2f x)\n",
                label.c_str(), client_peak / kMiB, static_cast<double>(client_peak) / size,
                storage_peak / kMiB, static_cast<double>(storage_peak) / size);
    EXPECT_EQ(client_bytes, size);
    EXPECT_EQ(storage_bytes, size);
    // One copy of the body, plus socket buffers and the transport's own.
    EXPECT_LT(client_peak, size + size / 4 + (32u << 20));
  }
  storage->reset();  // destroys the bucket with the object
}

}  // namespace
}  // namespace kb::test
