// A storage with a spool against a local S3 server whose gateway is killed
// for a minute under load: every put is acknowledged, and once the gateway
// is back every object reaches the bucket byte for byte.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/private_rgw.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Sizes from 1 byte to a few KiB, and bytes of every value.
std::string payload_of(int i) {
  // The number in the text keeps payloads distinct even when nothing is appended, as for multiples
  // of 13. Object 300 gets 300 % 13 = 1 times 331 bytes of value 300 % 256 = 44; the longest tail
  // is 12 * 331 = 3972 bytes.
  std::string p = fmt::format("object {} ", i);
  p.append(static_cast<std::size_t>(i % 13) * 331, static_cast<char>(i % 256));
  return p;
}

// Gives the depth at the moment of the call, so the drain loops ask again on each turn. The
// storage must have been created with a spool.
std::uint64_t spooled_entries(host::Storage& storage) {
  return storage.get_admin_status()["spool_depth"]["entries"].get<std::uint64_t>();
}

TEST(SpoolOutage, ThreeThousandPutsAtSixtyFourInFlightOutliveTheGatewayKilledForAMinute) {
  KB_REQUIRE_LOCAL_S3(shared);
  PrivateRgw rgw;
  ASSERT_TRUE(rgw.started()) << "private local S3 server did not start; see " << rgw.log();
  PluginFixture plugin(LocalStore{rgw.endpoint(), shared.access_key, shared.secret_key});
  // Declared before the storage, so the spool's directory outlives the storage that writes to it.
  TempDir dir;
  const std::string bucket = unique_bucket("spool-outage");
  StorageOptions options;
  // The limit of 1 << 30 is never the obstacle: 3000 payloads of under 4 KB come to less than 12
  // MB.
  options.properties = {{"spool", {{"path", dir.path() + "/spool"}, {"max_bytes", 1 << 30}}}};
  auto storage = plugin.create_storage(bucket, options);
  ASSERT_TRUE(storage) << storage.error().to_string();

  constexpr int kPuts = 3000, kInFlight = 64;
  std::atomic<int> next{0}, acknowledged{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < kInFlight; ++w) {
    writers.push_back(std::async(std::launch::async, [&] {
      // The shared counter deals each number to one writer only, so no key is put twice. Each
      // writer stops at its first number past the end.
      for (int i = next++; i < kPuts; i = next++) {
        auto put = plugin.put(**storage, fmt::format("demo/o/{}", i), payload_of(i), KnownEncoding::TextPlain);
        if (put && *put == host::InsertionOutcome::Inserted) {
          ++acknowledged;
        } else {
          std::lock_guard lock(mu);
          failures.push_back(put ? "not inserted" : put.error().to_string());
        }
      }
    }));
  }
  // A third through, the gateway goes for 60 s while the rest are put.
  const auto bound = std::chrono::steady_clock::now() + 120s;
  while (acknowledged + static_cast<int>(failures.size()) < kPuts / 3 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(rgw.kill_gateway()) << "see " << rgw.log();
  const auto killed = std::chrono::steady_clock::now();
  // The writers are awaited before the gateway is started again, so the remaining puts have to be
  // acknowledged without it.
  for (auto& w : writers) ASSERT_EQ(w.wait_for(300s), std::future_status::ready);
  const auto all_acknowledged = std::chrono::steady_clock::now() - killed;
  // Read while the gateway is still away; after the start the drainer could have emptied the spool
  // already.
  const std::uint64_t spooled_while_away = spooled_entries(**storage);
  // Counted from the kill and not from now, so the outage lasts 60 s however quickly the puts
  // ended.
  std::this_thread::sleep_until(killed + 60s);
  ASSERT_TRUE(rgw.start_gateway()) << "see " << rgw.log();

  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(acknowledged, kPuts);
  EXPECT_LT(all_acknowledged, 60s) << "the puts waited for the gateway";
  EXPECT_GT(spooled_while_away, 0u);

  // Drained within a bound that only keeps a hang from stalling the suite.
  const auto drain_bound = std::chrono::steady_clock::now() + 300s;
  while (spooled_entries(**storage) != 0 && std::chrono::steady_clock::now() < drain_bound) {
    std::this_thread::sleep_for(200ms);
  }
  // The loop also ends on its time bound, so an empty spool has to be checked separately before
  // the bucket is compared.
  ASSERT_EQ(spooled_entries(**storage), 0u);

  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kPuts));
  auto replies = plugin.query(**storage, "demo/o/*");
  ASSERT_TRUE(replies) << replies.error().to_string();
  std::map<std::string, std::string> found;
  // Keyed by name, so a repeated reply would collapse into one entry and the size below counts
  // distinct keys.
  for (const auto& s : *replies) found[std::string(s.key_expr.as_str())] = payload_text(s);
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kPuts));
  int differing = 0;
  // A missing key would yield an empty string, which differs from every payload since each begins
  // with "object".
  for (int i = 0; i < kPuts; ++i) differing += found[fmt::format("demo/o/{}", i)] != payload_of(i);
  EXPECT_EQ(differing, 0);
  storage->reset();
}

// A router restarted while the store is away: its storage is created once
// the bucket's set-up has used its deadline, and the drainer sets the bucket
// up before the first upload when the gateway is back.
TEST(SpoolOutage, AStorageCreatedWhileTheGatewayIsKilledGetsItsBucketAndEveryPutOnceItIsBack) {
  KB_REQUIRE_LOCAL_S3(shared);
  PrivateRgw rgw;
  ASSERT_TRUE(rgw.started()) << "private local S3 server did not start; see " << rgw.log();
  PluginFixture plugin(LocalStore{rgw.endpoint(), shared.access_key, shared.secret_key});
  TempDir dir;
  const std::string bucket = unique_bucket("spool-created-away");
  StorageOptions options;
  options.properties = {{"spool", {{"path", dir.path() + "/spool"}, {"max_bytes", 1 << 26}}}};
  // The kill comes before the creation, so the storage has never reached its bucket.
  ASSERT_TRUE(rgw.kill_gateway()) << "see " << rgw.log();
  auto storage = plugin.create_storage(bucket, options);
  ASSERT_TRUE(storage) << storage.error().to_string();
  // Creation succeeds although the bucket is not ready, and the status has to say so.
  EXPECT_EQ((**storage).get_admin_status()["bucket_set_up"], false);

  constexpr int kPuts = 200;
  for (int i = 0; i < kPuts; ++i) {
    auto put = plugin.put(**storage, fmt::format("demo/o/{}", i), payload_of(i), KnownEncoding::TextPlain);
    ASSERT_TRUE(put) << put.error().to_string();
    ASSERT_EQ(*put, host::InsertionOutcome::Inserted);
  }
  // Nothing can be uploaded yet, so all 200 acknowledged puts must still be in the spool.
  EXPECT_EQ(spooled_entries(**storage), static_cast<std::uint64_t>(kPuts));
  ASSERT_TRUE(rgw.start_gateway()) << "see " << rgw.log();

  const auto drain_bound = std::chrono::steady_clock::now() + 120s;
  while (spooled_entries(**storage) != 0 && std::chrono::steady_clock::now() < drain_bound) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(spooled_entries(**storage), 0u);
  // Checked after the drain: uploads need the bucket, so the flag must have turned true by then.
  EXPECT_EQ((**storage).get_admin_status()["bucket_set_up"], true);
  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kPuts));
  auto replies = plugin.query(**storage, "demo/o/*");
  ASSERT_TRUE(replies) << replies.error().to_string();
  // Starts from the number of missing replies, so 198 replies already give 2 before any payload is
  // compared.
  int differing = static_cast<int>(kPuts) - static_cast<int>(replies->size());
  for (const auto& s : *replies) {
    const std::string key(s.key_expr.as_str());
    // The number after the last slash rebuilds the expected payload: "demo/o/17" gives 17.
    differing += payload_text(s) != payload_of(std::stoi(key.substr(key.rfind('/') + 1)));
  }
  EXPECT_EQ(differing, 0);
  storage->reset();
}

}  // namespace
}  // namespace kb::test
