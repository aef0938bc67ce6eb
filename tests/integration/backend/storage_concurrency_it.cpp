#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {
namespace {

constexpr int kConcurrent = 64;

Sample text_sample(const std::string& key) {
  return Sample{ke(key), Value{ZBuf(std::vector<std::uint8_t>(key.begin(), key.end())),
                               KnownEncoding::TextPlain}};
}

TEST(StorageConcurrency, ManySamplesAndQueriesOnOneStorage) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("conc"));
  ASSERT_TRUE(storage) << storage.error().to_string();

  std::vector<std::future<Result<host::InsertionOutcome>>> puts;
  for (int i = 0; i < kConcurrent; ++i) {
    Sample sample = text_sample(fmt::format("demo/k/{}", i));
    puts.push_back(asio::co_spawn(plugin.runtime().executor(), (*storage)->on_sample(std::move(sample)),
                                  asio::use_future));
  }
  for (auto& p : puts) {
    auto outcome = p.get();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, host::InsertionOutcome::Inserted);
  }

  // Single-key and wildcard queries at once, from several host threads.
  std::vector<std::future<Result<std::vector<Sample>>>> queries;
  for (int i = 0; i < kConcurrent; ++i) {
    queries.push_back(std::async(std::launch::async, [&, i] {
      const std::string key = i % 2 ? fmt::format("demo/k/{}", i) : std::string("demo/k/*");
      return plugin.runtime().query(**storage, ke(key), "");
    }));
  }
  for (int i = 0; i < kConcurrent; ++i) {
    auto replies = queries[i].get();
    ASSERT_TRUE(replies) << replies.error().to_string();
    if (i % 2) {
      ASSERT_EQ(replies->size(), 1u);
      EXPECT_EQ(payload_text(replies->front()), fmt::format("demo/k/{}", i));
    } else {
      EXPECT_EQ(replies->size(), static_cast<std::size_t>(kConcurrent));
    }
  }
}

TEST(StorageConcurrency, TwoStoragesOfOneVolumeAreIndependent) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto a = plugin.create_storage(unique_bucket("twoa"));
  auto b = plugin.create_storage(unique_bucket("twob"));
  ASSERT_TRUE(a && b);
  auto put_a = std::async(std::launch::async, [&] { return plugin.put(**a, "demo/x", "a", KnownEncoding::TextPlain); });
  auto put_b = std::async(std::launch::async, [&] { return plugin.put(**b, "demo/x", "b", KnownEncoding::TextPlain); });
  ASSERT_TRUE(put_a.get());
  ASSERT_TRUE(put_b.get());
  auto from_a = plugin.query(**a, "demo/**");
  auto from_b = plugin.query(**b, "demo/**");
  ASSERT_TRUE(from_a && from_b);
  ASSERT_EQ(from_a->size(), 1u);
  ASSERT_EQ(from_b->size(), 1u);
  EXPECT_EQ(payload_text(from_a->front()), "a");
  EXPECT_EQ(payload_text(from_b->front()), "b");
  a->reset();
  // Releasing one leaves the other working.
  EXPECT_TRUE(plugin.query(**b, "demo/x"));
}

TEST(StorageConcurrency, StorageReleasedWhileItsClosingTaskRuns) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("release");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(plugin.put(**storage, fmt::format("demo/{}", i), "v", KnownEncoding::TextPlain));
  }
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();  // returns without waiting for the teardown
  // A new storage on the same bucket while the old one's closing task may run.
  auto next = plugin.create_storage(unique_bucket("after"));
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_TRUE(plugin.put(**next, "demo/a", "a", KnownEncoding::TextPlain));
  EXPECT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", bucket)));
}

TEST(StorageSecrets, NoSecretInAnyRecordOrStatusAtTraceLevel) {
  KB_REQUIRE_LOCAL_S3(s3);
  LogCapture lib(log::kLibTarget, spdlog::level::trace);
  LogCapture client(log::kClientTarget, spdlog::level::trace);
  LogCapture config(log::kConfigTarget, spdlog::level::trace);
  std::string status;
  {
    PluginFixture plugin(s3);
    auto storage = plugin.create_storage(unique_bucket("secret"),
                                         {.properties = {{"on_closure", "destroy_bucket"}}});
    ASSERT_TRUE(storage) << storage.error().to_string();
    ASSERT_TRUE(plugin.put(**storage, "demo/a", "a", KnownEncoding::TextPlain));
    ASSERT_TRUE(plugin.query(**storage, "demo/**"));
    ASSERT_FALSE(plugin.query(**storage, "demo/missing"));
    ASSERT_TRUE(plugin.remove(**storage, "demo/a"));
    status = (*storage)->get_admin_status().dump();
  }
  std::size_t records = 0;
  for (const auto* capture : {&lib, &client, &config}) {
    for (const auto& text : capture->texts()) {
      ++records;
      EXPECT_EQ(text.find(s3.secret_key), std::string::npos) << text;
    }
  }
  EXPECT_GT(records, 0u);
  EXPECT_EQ(status.find(s3.secret_key), std::string::npos) << status;
  EXPECT_EQ(status.find(s3.access_key), std::string::npos) << status;
}

}  // namespace
}  // namespace kb::test
