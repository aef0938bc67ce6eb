// Storages through the loaded plug-in while the store dies, comes back or
// stalls: every operation ends, nothing acknowledged is lost, and the same
// storage serves again once the store does.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_rgw.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Drives a storage from many threads while its store is killed, stalled, slowed or refused, then
// compares what callers were told with what can be read back. The outage tests run a gateway of
// their own that they can kill; the tests that need a finer fault go through a proxy in front of
// the shared server. The storage is created while the store is healthy, and the fault comes after.
// Payloads are built from worker and round, so a reader can tell whose sample it got: worker 2,
// round 3 gives "payload 2 3 65". Futures are waited on with a bound before get(), so a hang shows
// as a named failure.
std::string payload_of(int worker, int round) { return fmt::format("payload {} {} {}", worker, round, worker * 31 + round); }

// Bounded wait: the bound only keeps a hang from stalling the whole suite.
template <class T>
bool ends(std::future<T>& f, std::chrono::seconds bound = 300s) {
  // Waiting does not take the result, so the caller still calls get() once after a true. The
  // futures here come from std::launch::async, so the status is ready or timeout, never deferred.
  return f.wait_for(bound) == std::future_status::ready;
}

TEST(FaultStorageConcurrency, GatewayKilledUnderLoadLosesNothingAcknowledgedAndServesAgain) {
  KB_REQUIRE_LOCAL_S3(shared);
  // This test kills its gateway, so it runs one of its own; the shared server lends only its
  // access keys.
  PrivateRgw rgw;
  ASSERT_TRUE(rgw.started()) << "private local S3 server did not start; see " << rgw.log();
  PluginFixture plugin(LocalStore{rgw.endpoint(), shared.access_key, shared.secret_key});
  auto storage = plugin.create_storage(unique_bucket("kill"));
  ASSERT_TRUE(storage) << storage.error().to_string();

  // 48 writers and 16 readers, each a loop, so the kill lands among requests.
  constexpr int kWriters = 48, kReaders = 16, kRounds = 12;
  struct Written {
    std::string key;
    std::string payload;
  };
  // A future from std::async blocks in its destructor until its thread ends. The storage and the
  // plug-in are declared earlier, so they outlive the threads even when an ASSERT leaves the test
  // early.
  std::vector<std::future<std::vector<Written>>> writers;
  std::vector<std::future<int>> readers;
  std::atomic<int> done_requests{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<Written> acknowledged;
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = fmt::format("demo/w{}/r{}", w, r);
        // put blocks this thread until the outcome is known, so each writer has one request in
        // flight and its rounds run in order.
        auto put = plugin.put(**storage, key, payload_of(w, r), KnownEncoding::TextPlain);
        ++done_requests;
        // Only an Inserted outcome goes on the list. A put that failed is simply missing from it,
        // which the count of 48 * 12 = 576 below turns into a test failure.
        if (put && *put == host::InsertionOutcome::Inserted) acknowledged.push_back({key, payload_of(w, r)});
      }
      return acknowledged;
    }));
  }
  for (int q = 0; q < kReaders; ++q) {
    readers.push_back(std::async(std::launch::async, [&, q] {
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        // Odd readers ask with a wildcard and even ones for a single key, so both kinds of query
        // meet the outage. Reader numbers stay below 16, so each has a writer of the same number
        // among the 48.
        auto got = plugin.query(**storage, q % 2 ? fmt::format("demo/w{}/*", q) : fmt::format("demo/w{}/r0", q));
        ++done_requests;
        // A key its writer has not put yet is no fault of the outage.
        failures += !got && got.error().to_string().find("NoSuchKey") == std::string::npos;
      }
      return failures;
    }));
  }
  // Let some requests through, then take the gateway away for a while.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (done_requests < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // By now 64 of the 768 requests (576 puts and 192 queries) have ended, or 60 s have passed, so
  // the kill falls early in the load.
  ASSERT_TRUE(rgw.kill_gateway()) << "see " << rgw.log();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(rgw.start_gateway()) << "see " << rgw.log();

  std::vector<Written> acknowledged;
  for (auto& w : writers) {
    // A timeout leaves the test here; calling get() first would block without a bound.
    ASSERT_TRUE(ends(w)) << "a put never ended";
    auto mine = w.get();
    acknowledged.insert(acknowledged.end(), mine.begin(), mine.end());
  }
  int failed_queries = 0;
  for (auto& r : readers) {
    ASSERT_TRUE(ends(r)) << "a query never ended";
    failed_queries += r.get();
  }
  RecordProperty("acknowledged puts", static_cast<int>(acknowledged.size()));
  RecordProperty("failed queries", failed_queries);
  // A 1.5 s outage is ridden out: no put fails, no query fails but for keys not yet written.
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_EQ(failed_queries, 0);

  // The same storage works again, and every acknowledged sample is there.
  auto after = plugin.put(**storage, "demo/after", "back", KnownEncoding::TextPlain);
  ASSERT_TRUE(after) << after.error().to_string();
  for (const auto& a : acknowledged) {
    auto got = plugin.query(**storage, a.key);
    ASSERT_TRUE(got) << a.key << ": " << got.error().to_string();
    // An exact key must give exactly one sample: zero would be a lost put, two a duplicated reply.
    ASSERT_EQ(got->size(), 1u) << a.key;
    EXPECT_EQ(payload_text(got->front()), a.payload) << a.key;
  }
  storage->reset();
}

// 64 writers, each with one put in flight at a time, while the gateway is
// killed and started again `outage` later; what every put gave.
struct PutOutcome {
  std::string key;
  std::string payload;
  // Empty when the put returned an outcome, otherwise the text of its error.
  std::optional<std::string> error;
  // Time the caller waited for this one put, including whatever retries happened inside it.
  double seconds = 0;
};

// Runs the load in three phases: 128 finished puts before the kill, the outage, then 128 more
// after the return. The outcomes are returned for the caller to judge; `restarted` tells whether
// both the kill and the start worked, and must be checked first.
std::vector<PutOutcome> puts_through_a_gateway_restart(PluginFixture& plugin, host::Storage& storage,
                                                       PrivateRgw& rgw, std::chrono::seconds outage,
                                                       bool& restarted) {
  constexpr int kWriters = 64;
  // Both atomics are declared before the futures, so they are still alive while the futures'
  // destructors wait for the threads.
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::future<std::vector<PutOutcome>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<PutOutcome> mine;
      // The flag is read only between puts, so a put already begun is finished and recorded rather
      // than dropped.
      for (int r = 0; !stop; ++r) {
        PutOutcome o{fmt::format("demo/w{}/r{}", w, r), payload_of(w, r), std::nullopt, 0};
        const auto start = std::chrono::steady_clock::now();
        auto put = plugin.put(storage, o.key, o.payload, KnownEncoding::TextPlain);
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A put that fails is recorded and the writer goes on with the next round, so an outage
        // longer than the deadline does not thin out the load.
        if (!put) o.error = put.error().to_string();
        mine.push_back(std::move(o));
        ++done;
      }
      return mine;
    }));
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (done < 2 * kWriters && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // If the kill fails the start is skipped, but the writers are still stopped and collected below.
  restarted = rgw.kill_gateway();
  if (restarted) {
    std::this_thread::sleep_for(outage);
    restarted = rgw.start_gateway();
  }
  // Some puts after the return, then the writers stop.
  const int at_return = done;
  const auto after = std::chrono::steady_clock::now() + 60s;
  // At most 64 puts were in flight when at_return was read, so of 128 further ends at least 64
  // belong to puts begun after the gateway came back.
  while (done < at_return + 2 * kWriters && std::chrono::steady_clock::now() < after) {
    std::this_thread::sleep_for(1ms);
  }
  // Set also when the wait above ran out of time; without it the writers would loop forever and
  // their futures would never be ready.
  stop = true;
  std::vector<PutOutcome> all;
  for (auto& w : writers) {
    // A put ends by its deadline, so a writer ends well within the bound.
    if (!ends(w, 120s)) {
      // ASSERT macros need a function returning void, so this one records the failure and goes on
      // with the other writers.
      ADD_FAILURE() << "a put never ended";
      continue;
    }
    auto mine = w.get();
    all.insert(all.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  }
  return all;
}

// Returns void so that ASSERT can be used; a failed ASSERT ends this helper only, and the calling
// test continues.
void expect_every_acknowledged_put_read_back(PluginFixture& plugin, host::Storage& storage,
                                             const std::vector<PutOutcome>& outcomes) {
  for (const auto& o : outcomes) {
    // A put that reported an error promises nothing: its object may or may not be in the store, so
    // it is not looked up.
    if (o.error) continue;
    auto got = plugin.query(storage, o.key);
    ASSERT_TRUE(got) << o.key << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), 1u) << o.key;
    EXPECT_EQ(payload_text(got->front()), o.payload) << o.key;
  }
}

TEST(FaultStorageOutage, AFiveSecondGatewayRestartUnderSixtyFourPutsInFlightFailsNoPut) {
  KB_REQUIRE_LOCAL_S3(shared);
  PrivateRgw rgw;  // stopped by its destructor whatever happens
  ASSERT_TRUE(rgw.started()) << "private local S3 server did not start; see " << rgw.log();
  PluginFixture plugin(LocalStore{rgw.endpoint(), shared.access_key, shared.secret_key});
  auto storage = plugin.create_storage(unique_bucket("restart"));
  ASSERT_TRUE(storage) << storage.error().to_string();

  bool restarted = false;
  const auto started = std::chrono::steady_clock::now();
  const auto outcomes = puts_through_a_gateway_restart(plugin, **storage, rgw, 5s, restarted);
  // Without a real restart the outcomes say nothing about an outage, so this comes before they are
  // judged.
  ASSERT_TRUE(restarted) << "see " << rgw.log();
  std::size_t failed = 0;
  double longest = 0;
  for (const auto& o : outcomes) {
    longest = std::max(longest, o.seconds);
    if (o.error) {
      ++failed;
      ADD_FAILURE() << o.key << " after " << o.seconds << " s: " << *o.error;
    }
  }
  RecordProperty("puts", static_cast<int>(outcomes.size()));
  RecordProperty("failed puts", static_cast<int>(failed));
  RecordProperty("longest put ms", static_cast<int>(longest * 1000));
  RecordProperty("scenario ms", static_cast<int>(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1000));
  // A put caught by the kill and finished after the return lasts at least the 5 s the gateway is
  // held down. If none took that long, zero failures would prove nothing.
  EXPECT_GT(longest, 5.0) << "no put was in flight through the outage";
  expect_every_acknowledged_put_read_back(plugin, **storage, outcomes);
  storage->reset();
}

TEST(FaultStorageOutage, AGatewayAwayLongerThanTheDeadlineFailsPutsByItAndLosesNothingAcknowledged) {
  KB_REQUIRE_LOCAL_S3(shared);
  PrivateRgw rgw;
  ASSERT_TRUE(rgw.started()) << "private local S3 server did not start; see " << rgw.log();
  PluginFixture plugin(LocalStore{rgw.endpoint(), shared.access_key, shared.secret_key});
  auto storage = plugin.create_storage(unique_bucket("away"));
  ASSERT_TRUE(storage) << storage.error().to_string();

  // The default deadline of a small put is 30 s.
  constexpr double kDeadline = 30.0;
  bool restarted = false;
  // With 36 s away and a 30 s deadline, a put caught by the kill expires about 6 s before the
  // return. Its writer's next put then has some 24 s left once the gateway is back, so about one
  // failure per writer is expected.
  const auto outcomes = puts_through_a_gateway_restart(plugin, **storage, rgw, 36s, restarted);
  ASSERT_TRUE(restarted) << "see " << rgw.log();
  std::size_t failed = 0;
  for (const auto& o : outcomes) {
    if (!o.error) continue;
    ++failed;
    EXPECT_TRUE(o.error->starts_with("Put operation failed: PutObject ")) << *o.error;
    // Together with the next check this accepts failures between 29 and 31 s: the deadline must
    // end the put, neither an early surrender nor a late one.
    EXPECT_LE(o.seconds, kDeadline + 1.0) << o.key << ": " << *o.error;
    EXPECT_GE(o.seconds, kDeadline - 1.0) << o.key << " gave up before its deadline: " << *o.error;
  }
  RecordProperty("puts", static_cast<int>(outcomes.size()));
  RecordProperty("failed puts", static_cast<int>(failed));
  EXPECT_GE(failed, 64u) << "every put in flight through the outage fails, once, by its deadline";
  // Puts that failed are skipped in there; those acknowledged before and after the outage must all
  // be readable.
  expect_every_acknowledged_put_read_back(plugin, **storage, outcomes);
  // The same storage serves again by itself.
  auto after = plugin.put(**storage, "demo/after", "back", KnownEncoding::TextPlain);
  EXPECT_TRUE(after) << after.error().to_string();
  storage->reset();
}

TEST(FaultStorageConcurrency, AStalledStoreHoldsNoThreadAndTheSameStorageServesMeanwhile) {
  KB_REQUIRE_LOCAL_S3(s3);
  FaultProxy proxy(s3.endpoint);
  PluginFixture plugin(LocalStore{proxy.endpoint(), s3.access_key, s3.secret_key});
  auto storage = plugin.create_storage(unique_bucket("stall"));
  ASSERT_TRUE(storage) << storage.error().to_string();

  constexpr int kStalled = 8;
  // Set only after the storage exists, so the stall hits the puts and not the creation.
  proxy.set_fault(ProxyFault::stall());
  std::vector<std::future<Result<host::InsertionOutcome>>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::async(std::launch::async, [&, i] {
      return plugin.put(**storage, fmt::format("demo/stalled/{}", i), "late", KnownEncoding::TextPlain);
    }));
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  // An open connection per put shows that the requests have reached the proxy. The loop also ends
  // on time alone, hence the check after it.
  while (proxy.connections_open() < kStalled && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(proxy.connections_open(), static_cast<std::size_t>(kStalled));

  // The stalled requests wait on the network, not on the storage's two
  // runtime threads: new requests on the same storage go through meanwhile.
  proxy.set_fault(ProxyFault::pass_through(), FaultProxy::OpenConnections::Keep);
  // Each round adds one key, so the query must see 1, 2 and then 3 samples; the stalled keys lie
  // under another prefix and do not count.
  for (int i = 0; i < 3; ++i) {
    auto put = plugin.put(**storage, fmt::format("demo/fresh/{}", i), "now", KnownEncoding::TextPlain);
    ASSERT_TRUE(put) << put.error().to_string();
    auto got = plugin.query(**storage, "demo/fresh/*");
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->size(), static_cast<std::size_t>(i + 1));
  }
  // A zero wait only polls. The puts must still be pending, otherwise the fresh requests would not
  // have run beside stalled ones.
  for (auto& f : stalled) EXPECT_NE(f.wait_for(0s), std::future_status::ready);

  // Cut loose, the stalled puts are retried through the healed store.
  proxy.reset_connections();
  for (auto& f : stalled) {
    ASSERT_TRUE(ends(f)) << "a stalled put never ended";
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, host::InsertionOutcome::Inserted);
  }
  auto all = plugin.query(**storage, "demo/stalled/*");
  ASSERT_TRUE(all) << all.error().to_string();
  // The keys are distinct, so eight samples mean that each stalled put reached the store.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kStalled));
  storage->reset();
}

TEST(FaultStorageConcurrency, ReleasedWhileQueriesAreInFlightEveryQueryEnds) {
  KB_REQUIRE_LOCAL_S3(s3);
  FaultProxy proxy(s3.endpoint);
  PluginFixture plugin(LocalStore{proxy.endpoint(), s3.access_key, s3.secret_key});
  auto storage = plugin.create_storage(unique_bucket("release"));
  ASSERT_TRUE(storage) << storage.error().to_string();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(plugin.put(**storage, fmt::format("demo/k{}", i), std::string(4096, 'x'), KnownEncoding::TextPlain));
  }
  // A trickle keeps the queries' reads going while the host lets go.
  proxy.set_fault(ProxyFault::slow(512, 5ms));
  constexpr int kQueries = 8;
  // Counted down once by each query from on_started, so the wait below returns when all eight have
  // begun.
  std::latch started(kQueries);
  // The queries use this plain pointer because storage->reset() changes the owning pointer while
  // their threads run. It may be handed over only before the release, which the latch ensures.
  host::Storage* const raw = storage->get();
  std::vector<std::future<Result<std::vector<Sample>>>> queries;
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(std::async(std::launch::async, [&] {
      return plugin.runtime().query(*raw, ke("demo/**"), "",
                                    {.on_started = [&] { started.count_down(); }});
    }));
  }
  // The host may let go once every query holds its pending operation.
  started.wait();
  // Waits for some reads to be on the wire. Running out of time here is no failure; the release
  // then just goes ahead.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (proxy.connections_open() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  storage->reset();
  for (auto& q : queries) {
    ASSERT_TRUE(ends(q)) << "a query never ended after the release";
    auto r = q.get();
    // Either an error or a list cut short is a valid end after the release; only more samples than
    // the 20 stored would be wrong.
    if (r) EXPECT_LE(r->size(), 20u);
  }
}

TEST(FaultStorageConcurrency, HostClosingTheReplyChannelMidQueryEndsTheQuery) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("closed"));
  ASSERT_TRUE(storage) << storage.error().to_string();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(plugin.put(**storage, fmt::format("demo/k{}", i), "v", KnownEncoding::TextPlain));
  }
  // Room for one reply, and the host stops listening after two.
  auto cut = std::async(std::launch::async, [&] {
    // With 30 matching objects the query still has replies to deliver when the channel closes. It
    // runs in its own thread so that a hang is caught by the bound.
    return plugin.runtime().query(**storage, ke("demo/**"), "", {.capacity = 1, .close_after = 2});
  });
  ASSERT_TRUE(ends(cut)) << "the query waits forever on a closed channel";
  auto r = cut.get();
  if (r) EXPECT_LE(r->size(), 30u);
  // The storage keeps serving.
  auto whole = plugin.query(**storage, "demo/**");
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->size(), 30u);
}

TEST(FaultStorageConcurrency, DestroyingABucketWhileTheStoreIsDownLogsAndReleaseCompletes) {
  KB_REQUIRE_LOCAL_S3(s3);
  FaultProxy proxy(s3.endpoint);
  PluginFixture plugin(LocalStore{proxy.endpoint(), s3.access_key, s3.secret_key});
  const std::string bucket = unique_bucket("down");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  ASSERT_TRUE(plugin.put(**storage, "demo/kept", "v", KnownEncoding::TextPlain));
  // Capturing starts before the fault and the release, so the record cannot be written unseen. The
  // debug level is needed because that is the level the record is expected at.
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  proxy.set_fault(ProxyFault::refuse());
  // Releasing is what starts the bucket's destruction here, and it runs on its own thread so that
  // a blocked release fails the test instead of hanging it.
  auto release = std::async(std::launch::async, [&] { storage->reset(); });
  ASSERT_TRUE(ends(release)) << "release waits for the store";
  // The record is waited for, as it may come after reset() has returned.
  auto failure = wait_for_record(records, fmt::format("Error while closing S3 storage '{}': ", bucket));
  ASSERT_TRUE(failure) << "no record of the failed closing";
  EXPECT_EQ(failure->level, spdlog::level::debug);
  // Nothing was deleted.
  proxy.set_fault(ProxyFault::pass_through());
  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names) << names.error().to_string();
  // The object is named without the "demo/" of its key.
  EXPECT_EQ(*names, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace kb::test
