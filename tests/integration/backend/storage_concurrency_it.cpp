/*
 * Runs storages of one volume under parallel load and through releases, then searches logs and
 * status for secrets. Puts are spawned as coroutines on the plugin's executor or called from host
 * threads, and their futures or worker counters carry the results back to the test thread. The
 * storages of a test share one plugin fixture, so releasing one of them must not disturb the rest.
 * Where a storage is used by a worker thread, that thread is joined before the storage is reset.
 */
#include <algorithm>
#include <atomic>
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

constexpr int kConcurrent = 64;

// The payload is the key itself, so a reply shows which object it was read from.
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
    // Spawning returns at once with a future, so the 64 puts overlap on the plugin's executor
    // instead of running one after another.
    puts.push_back(asio::co_spawn(plugin.runtime().executor(), (*storage)->on_sample(std::move(sample)),
                                  asio::use_future));
  }
  // All puts are collected before the first query starts; the wildcard queries below count on
  // seeing every object.
  for (auto& p : puts) {
    auto outcome = p.get();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, host::InsertionOutcome::Inserted);
  }

  // Single-key and wildcard queries at once, from several host threads.
  std::vector<std::future<Result<std::vector<Sample>>>> queries;
  for (int i = 0; i < kConcurrent; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. The futures
    // of std::async block in their destructors, so even an early return from a failed ASSERT waits
    // for these threads before the storage and the plugin go away.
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
  // Both storages get the same key at the same time with different payloads, so a mix-up between
  // their buckets would show in the replies.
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
  // Gives the teardown twenty objects to delete, so that it has work left while the next storage
  // is created.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(plugin.put(**storage, fmt::format("demo/{}", i), "v", KnownEncoding::TextPlain));
  }
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage->reset();  // returns without waiting for the teardown
  // A new storage on the same bucket while the old one's closing task may run.
  auto next = plugin.create_storage(unique_bucket("after"));
  // The new storage has a bucket name of its own; what it shares with the one being torn down is
  // the volume.
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_TRUE(plugin.put(**next, "demo/a", "a", KnownEncoding::TextPlain));
  EXPECT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", bucket)));
}

// Storages of the one volume share its runtime and transport: releasing one
// (its closing task included) while the others put and query leaves them
// working, and a put still pending at its release ends.
TEST(StorageConcurrency, StoragesOfOneVolumeReleasedOneByOneWhileTheOthersWork) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  constexpr std::size_t kStorages = 3;
  constexpr std::size_t kTearsDown = 1;
  std::vector<std::string> buckets;
  std::vector<std::unique_ptr<host::Storage>> storages;
  for (std::size_t i = 0; i < kStorages; ++i) {
    buckets.push_back(unique_bucket(fmt::format("share{}", i)));
    StorageOptions options;
    if (i == kTearsDown) options.properties = {{"on_closure", "destroy_bucket"}};
    auto made = plugin.create_storage(buckets.back(), options);
    ASSERT_TRUE(made) << made.error().to_string();
    storages.push_back(std::move(*made));
  }
  // State between one worker thread and the test thread. The counters and the stop flag are atomic
  // because both threads use them during the run; first_failure is a plain string, written only by
  // the worker and read only after the join.
  struct Worker {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    std::string first_failure;
    std::thread thread;
  };
  // Installed before any other thread logs: a capture is not added under load.
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  // Built at its final size, because a Worker holds atomics and can be neither copied nor moved.
  // The threads also index into this vector, so it must not grow.
  std::vector<Worker> workers(kStorages);
  for (std::size_t i = 0; i < kStorages; ++i) {
    // From here until the last join, no check may return from the test: destroying a joinable
    // std::thread ends the process. That is why the release loop uses EXPECT and not ASSERT.
    workers[i].thread = std::thread([&, i] {
      for (std::size_t n = 0; !workers[i].stop; ++n) {
        Status outcome;
        // Every third operation is a query: n = 0 and 1 put, n = 2 queries, n = 3 and 4 put. The
        // puts cycle through five keys, so objects are overwritten while they are being queried.
        if (n % 3 == 2) {
          auto replies = plugin.query(*storages[i], "demo/w/*");
          if (!replies) outcome = fail(replies.error());
        } else {
          auto put = plugin.put(*storages[i], fmt::format("demo/w/{}", n % 5), "v", KnownEncoding::TextPlain);
          if (!put) outcome = fail(put.error());
        }
        if (outcome) {
          ++workers[i].done;
        } else if (workers[i].failed++ == 0) {
          workers[i].first_failure = outcome.error().to_string();
        }
      }
    });
  }
  // Waits until each storage still held has finished three more operations, which in a row are two
  // puts and one query. Released storages are null and skipped. A failure ends the wait for that
  // storage, and the 60 seconds are one limit for all of them together.
  auto let_them_work = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::size_t i = 0; i < kStorages; ++i) {
      const std::size_t from = workers[i].done;
      while (storages[i] && workers[i].done < from + 3 && workers[i].failed == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  };
  // The storage that destroys its bucket goes first, so its closing task runs while the other two
  // are still working.
  for (std::size_t which : {kTearsDown, std::size_t{0}, std::size_t{2}}) {
    let_them_work();
    workers[which].stop = true;
    // The worker dereferences storages[which] without a lock, so it has to be gone before the
    // pointer is reset.
    workers[which].thread.join();
    if (which == kTearsDown) {
      storages[which].reset();  // a put in flight could land after its teardown's listing
      continue;
    }
    // The put is spawned and its storage released right after, without a wait between them. The
    // future must still deliver a success, and the listing at the end must show the object.
    auto pending = asio::co_spawn(plugin.runtime().executor(),
                                  storages[which]->on_sample(text_sample("demo/last")), asio::use_future);
    storages[which].reset();
    auto outcome = pending.get();
    EXPECT_TRUE(outcome) << which << ": " << outcome.error().to_string();
  }
  for (std::size_t i = 0; i < kStorages; ++i) {
    EXPECT_EQ(workers[i].failed, 0u) << "storage " << i << ": " << workers[i].first_failure;
    // Holds because let_them_work waited for at least three operations of a worker before that
    // worker was stopped.
    EXPECT_GE(workers[i].done, 3u) << "storage " << i;
  }
  EXPECT_TRUE(wait_for_record(records, fmt::format("Closing S3 storage '{}'", buckets[kTearsDown])));
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    auto names = plugin.object_names(buckets[i]);
    ASSERT_TRUE(names) << names.error().to_string();
    // The key demo/last is stored as "last", since the prefix demo is stripped from object names.
    EXPECT_NE(std::find(names->begin(), names->end(), "last"), names->end()) << buckets[i];
  }
}

TEST(StorageSecrets, NoSecretInAnyRecordOrStatusAtTraceLevel) {
  KB_REQUIRE_LOCAL_S3(s3);
  // The captures are declared before the plugin, so they see its start-up and outlive its shutdown
  // at the end of the inner block.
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
    // A missing key makes the query fail, so the records of an error path are searched as well.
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
  // Without this check the loop above would pass if nothing had been captured at all.
  EXPECT_GT(records, 0u);
  EXPECT_EQ(status.find(s3.secret_key), std::string::npos) << status;
  EXPECT_EQ(status.find(s3.access_key), std::string::npos) << status;
}

}  // namespace
}  // namespace kb::test
