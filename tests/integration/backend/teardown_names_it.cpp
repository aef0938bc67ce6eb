// Teardown on a real store of names another tool can write: control bytes
// that no XML 1.0 document carries, beside ordinary names on several pages.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"

namespace kb::test {
namespace {

TEST(TeardownNames, ABucketHoldingControlByteNamesIsDestroyed) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("ctlnames");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto direct = plugin.direct_bucket(bucket);
  std::vector<std::string> names = {"a\x01", "x/\x1f/y", "\x02", "tab\tand\nline"};
  for (int i = 0; i < 1200; ++i) names.push_back(fmt::format("plain/{:04}", i));
  for (const auto& name : names) {
    auto put = plugin.runtime().run(direct.wire->put_object(s3::PutObjectInput(bucket, name, {'v'})));
    ASSERT_TRUE(put) << testing::PrintToString(name) << ": " << put.error().to_string();
  }
  auto listed = plugin.object_names(bucket);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), names.size());

  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();
  // The closing task ends with one of two records; a failure names why.
  std::string outcome;
  for (int i = 0; i < 1200 && outcome.empty(); ++i) {
    for (const auto& t : records.texts()) {
      if (t.starts_with("Closing S3 storage") || t.starts_with("Error while closing")) outcome = t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(outcome, fmt::format("Closing S3 storage '{}'", bucket));
  auto gone = plugin.object_names(bucket);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("NoSuchBucket"), std::string::npos) << gone.error().to_string();
}

}  // namespace
}  // namespace kb::test
