/*
 * Checks what becomes of a bucket when its storage is released, against a local S3 server. The
 * tests create a storage, reset the pointer that owns it, and read the outcome from captured log
 * records and from listings of the bucket. Destruction goes on after the reset has returned, so
 * the tests wait for its log record before they look at the bucket. Each capture is installed
 * before the reset, or the record could be missed.
 */
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {
namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Puts the objects straight into the bucket, past the storage, and starts all writes before it
// awaits the first. The padded names run from o/00000 to o/02499 for a count of 2500. A failed
// ASSERT leaves only this helper, so the caller checks the object count itself.
void write_objects(PluginFixture& plugin, const std::string& bucket, int count) {
  auto direct = plugin.direct_bucket(bucket);
  std::vector<std::future<Status>> writes;
  for (int i = 0; i < count; ++i) {
    Sample sample{ke("x"), Value{ZBuf(std::vector<std::uint8_t>{'v'}), KnownEncoding::TextPlain}};
    writes.push_back(asio::co_spawn(plugin.runtime().executor(),
                                    direct.put_object(fmt::format("o/{:05}", i), std::move(sample)),
                                    asio::use_future));
  }
  for (auto& w : writes) ASSERT_TRUE(w.get());
}

TEST(StorageClosure, DestroyBucketDeletesEveryObjectAndTheBucket) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("destroy");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  // S3 lists at most 1000 keys a page, so 2500 objects take three pages; a teardown that stopped
  // after the first page would leave the bucket non-empty.
  write_objects(plugin, bucket, 2500);
  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2500u);

  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();
  ASSERT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", bucket)));
  auto gone = plugin.object_names(bucket);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().to_string().find("NoSuchBucket"), std::string::npos)
      << gone.error().to_string();
}

TEST(StorageClosure, DoNothingKeepsTheBucketAndSaysSo) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("keep");
  auto storage = plugin.create_storage(bucket);
  ASSERT_TRUE(storage) << storage.error().to_string();
  ASSERT_TRUE(plugin.put(**storage, "demo/a", "a", KnownEncoding::TextPlain));
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();
  // There is no wait here: this record has to exist by the time reset returns, unlike the one a
  // teardown writes later.
  EXPECT_TRUE(
      contains(records.texts(), fmt::format("Close S3 storage, keeping bucket '{}' as it is.", bucket)));
  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

TEST(StorageClosure, ReadOnlyStorageStillDestroysItsBucket) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("rodestroy");
  {
    // Released at the end of this block with the default closure, which leaves the bucket and its
    // object for the read-only storage below.
    auto writer = plugin.create_storage(bucket);
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(plugin.put(**writer, "demo/a", "a", KnownEncoding::TextPlain));
  }
  auto storage = plugin.create_storage(
      bucket, {.properties = {{"read_only", true}, {"reuse_bucket", true}, {"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();
  ASSERT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", bucket)));
  EXPECT_FALSE(plugin.object_names(bucket));
}

TEST(StorageClosure, FailedDestructionIsADebugRecordOnly) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("twice");
  auto first = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  auto second = plugin.create_storage(
      bucket, {.properties = {{"on_closure", "destroy_bucket"}, {"reuse_bucket", true}}});
  ASSERT_TRUE(first && second);
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  // The first teardown has to finish before the second starts, so that the second is certain to
  // find no bucket.
  first->reset();
  ASSERT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", bucket)));
  second->reset();
  // The awaited text ends at the colon and the cause follows it, so the cause is checked
  // separately below.
  auto failure = wait_for_record(records, fmt::format("Error while closing S3 storage '{}': ", bucket));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->level, spdlog::level::debug);
  EXPECT_NE(failure->text.find("NoSuchBucket"), std::string::npos) << failure->text;
}

}  // namespace
}  // namespace kb::test
