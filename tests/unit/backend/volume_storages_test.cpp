// The storages of one volume on a scripted fake server: what they share
// (threads, connections, the spools' disk thread, the credential endpoints'
// transport) and how they go (in any order, the volume's too).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/host_runtime.hpp"
#include "src/backend/spool/spool.hpp"
#include "src/backend/volume.hpp"
#include "src/backend/volume_runtime.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/s3_client_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/temporary_credentials.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::backend {
namespace {

using test::FakeResponse;
using test::RecordedRequest;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every bucket exists and is empty; objects read back as their path.
FakeResponse answer(const RecordedRequest& r) {
  if (r.method == "GET" && r.query.find("list-type=2") != std::string::npos) {
    return FakeResponse{.body = test::list_page_xml({})};
  }
  if (r.method == "GET") return FakeResponse{.headers = {{"Content-Encoding", "text/plain"}}, .body = r.path};
  if (r.method == "DELETE") return FakeResponse{.status = 204};
  return FakeResponse{};
}

Sample text_sample(const std::string& key) {
  return Sample{test::ke(key), Value{ZBuf(std::vector<std::uint8_t>(key.begin(), key.end())),
                                     KnownEncoding::TextPlain}};
}

class VolumeStorages : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_handler(answer);
    host::VolumeConfig config;
    config.name = "s3";
    config.properties = {{"url", server.endpoint()}, {"region", "us-east-1"}};
    auto made = create_volume(std::move(config));
    ASSERT_TRUE(made) << made.error().to_string();
    volume = std::move(*made);
  }

  // Storage `i` keeps bucket "bkt<i>" under demo/**; `more` adds to its properties.
  std::unique_ptr<host::Storage> storage(std::size_t i, const std::string& on_closure = "do_nothing",
                                         const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json cfg = {{"bucket", fmt::format("bkt{}", i)},
                          {"on_closure", on_closure},
                          {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
    cfg.update(more);
    auto made = host.run(volume->create_storage(test::make_storage_config("demo/**", cfg, "demo")));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
  }

  Status put(host::Storage& s, const std::string& key) {
    auto outcome = host.run(s.on_sample(text_sample(key)));
    if (!outcome) return fail(outcome.error());
    return Status{};
  }

  std::size_t server_saw(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  test::FakeStoreServer server;
  host::HostRuntime host;
  std::unique_ptr<host::Volume> volume;
};

TEST_F(VolumeStorages, HundredStoragesCostTheThreadsOfOne) {
  std::vector<std::unique_ptr<host::Storage>> storages;
  storages.push_back(storage(0));
  ASSERT_TRUE(storages[0]);
  ASSERT_TRUE(put(*storages[0], "demo/k"));
  const std::size_t with_one = thread_count();
  for (std::size_t i = 1; i < 100; ++i) {
    storages.push_back(storage(i));
    ASSERT_TRUE(storages.back());
    ASSERT_TRUE(put(*storages.back(), "demo/k"));
  }
  EXPECT_LE(thread_count(), with_one + 4);
}

// Threads come and go with the other tests' closing tasks and the
// transport's resolver, so a count is compared with some room; one thread
// per storage would pass it.
constexpr std::size_t kThreadRoom = 4;

bool threads_at_most(std::size_t bound) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread_count() > bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count() <= bound;
}

// The spools of a volume commit on one disk thread, made with the first of
// them and stopped with the last.
TEST_F(VolumeStorages, StoragesWithSpoolsCostTheThreadsOfOne) {
  constexpr std::size_t kSpooled = 12;
  test::TempDir dir;
  auto spooled = [&](std::size_t i) {
    return storage(i, "do_nothing", {{"spool", {{"path", fmt::format("{}/spool{}", dir.path(), i)}, {"max_bytes", 1 << 20}}}});
  };
  auto plain = storage(0);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(put(*plain, "demo/k"));
  const std::size_t without_spool = thread_count();
  std::vector<std::unique_ptr<host::Storage>> storages;
  storages.push_back(spooled(1));
  ASSERT_TRUE(storages[0]);
  ASSERT_TRUE(put(*storages[0], "demo/k"));
  const std::size_t with_one = thread_count();
  EXPECT_GT(with_one, without_spool) << "the disk thread";
  for (std::size_t i = 2; i <= kSpooled; ++i) {
    storages.push_back(spooled(i));
    ASSERT_TRUE(storages.back());
    ASSERT_TRUE(put(*storages.back(), "demo/k"));
  }
  EXPECT_LE(thread_count(), with_one + kThreadRoom);
  // Released in turn while the others still put: the last one stops the thread.
  for (std::size_t i = 0; i < kSpooled; ++i) {
    storages[i].reset();
    for (std::size_t j = i + 1; j < kSpooled; ++j) ASSERT_TRUE(put(*storages[j], "demo/k"));
  }
  EXPECT_TRUE(threads_at_most(with_one - 1)) << thread_count() << " threads, " << with_one << " with a spool";
}

// Renewals run on the volume's runtime and fetch through one transport of
// the volume; they still come ahead of expiry.
TEST_F(VolumeStorages, StoragesWithRenewedCredentialsCostNoThreadEach) {
  constexpr std::size_t kRenewing = 8;
  // Renewed at half their life, 2 s.
  constexpr std::chrono::seconds kLifetime{4};
  std::atomic<int> issued{0};
  test::FakeCredentialsEndpoint endpoint(
      test::EndpointKind::Container,
      [&]() -> Result<s3::Credentials> {
        return s3::Credentials{fmt::format("AKR{}", ++issued), s3::SecretString("secret"),
                               s3::SecretString("token"), "container"};
      },
      kLifetime);
  test::TempDir home;
  test::ScopedAwsEnvironment env({{"HOME", home.path()},
                                  {"AWS_EC2_METADATA_DISABLED", "true"},
                                  {"AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                   endpoint.endpoint() + test::FakeCredentialsEndpoint::kContainerPath},
                                  {"AWS_CONTAINER_AUTHORIZATION_TOKEN", test::FakeCredentialsEndpoint::kAuthorization}});
  const nlohmann::json renewed = {{"private", nlohmann::json::object()}, {"env_auth", true}};
  std::vector<std::unique_ptr<host::Storage>> storages;
  storages.push_back(storage(0, "do_nothing", renewed));
  ASSERT_TRUE(storages[0]);
  const auto first_expiry = std::chrono::steady_clock::now() + kLifetime;
  ASSERT_TRUE(put(*storages[0], "demo/k"));
  const std::size_t with_one = thread_count();
  for (std::size_t i = 1; i < kRenewing; ++i) {
    storages.push_back(storage(i, "do_nothing", renewed));
    ASSERT_TRUE(storages.back());
    ASSERT_TRUE(put(*storages.back(), "demo/k"));
  }
  EXPECT_LE(thread_count(), with_one + kThreadRoom);
  ASSERT_EQ(issued.load(), static_cast<int>(kRenewing));

  // Storage 0's keys are AKR1: it puts until a put of it is signed with others.
  auto signed_by_renewed_keys = [&] {
    for (const auto& r : server.requests()) {
      const auto auth = r.header("Authorization");
      if (r.method == "PUT" && r.path == "/bkt0/k2" && auth && auth->find("Credential=AKR1/") == std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool renewed_in_time = false;
  while (std::chrono::steady_clock::now() < first_expiry && !renewed_in_time) {
    ASSERT_TRUE(put(*storages[0], "demo/k2"));
    renewed_in_time = signed_by_renewed_keys();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(renewed_in_time) << "no put was signed with renewed keys before the first ones expired";
  EXPECT_GT(issued.load(), static_cast<int>(kRenewing));
}

// Runs `op` on `executor`; its result comes through a promise of its own, as
// HostRuntime::run does, so no system executor is started.
template <class T>
std::future<Result<T>> start_on(asio::thread_pool::executor_type executor, host::Pending<T> op) {
  std::promise<Result<T>> promise;
  auto done = promise.get_future();
  asio::co_spawn(executor, std::move(op), [p = std::move(promise)](std::exception_ptr e, Result<T> r) mutable {
    p.set_value(e ? plain_error("ended by an exception") : std::move(r));
  });
  return done;
}

// A creation on a bucket whose teardown still runs waits for it without
// holding its thread: the host's other work on that one thread goes on.
TEST_F(VolumeStorages, ACreationWaitingForATeardownHoldsNoThread) {
  auto gate = std::make_shared<test::FakeGate>(1'000);  // opened by the test
  server.set_handler([gate](const RecordedRequest& r) {
    if (r.method == "DELETE" && r.path == "/bkt0") {
      return FakeResponse{.status = 204, .delay = std::chrono::seconds(60), .gate = gate};
    }
    return answer(r);
  });
  host::HostRuntime one_thread(1);
  auto config = [](std::size_t i) {
    nlohmann::json cfg = {{"bucket", fmt::format("bkt{}", i)},
                          {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
    return test::make_storage_config("demo/**", cfg, "demo");
  };
  auto torn_down = storage(0, "destroy_bucket");
  ASSERT_TRUE(torn_down);
  torn_down.reset();  // its teardown now waits at the gate

  auto waiting = start_on(one_thread.executor(), volume->create_storage(config(0)));
  auto other = start_on(one_thread.executor(), volume->create_storage(config(1)));
  const bool other_created = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::unique_ptr<host::Storage> other_storage;
  if (other_created) {
    auto made = other.get();
    ASSERT_TRUE(made) << made.error().to_string();
    other_storage = std::move(*made);
    auto put = start_on(one_thread.executor(), other_storage->on_sample(text_sample("demo/k")));
    ASSERT_EQ(put.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(put.get());
    EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the creation did not wait for the teardown";
  }
  gate->opened = true;
  EXPECT_TRUE(other_created) << "another creation on the same thread waited for the teardown";
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto made = waiting.get();
  EXPECT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(server_saw("DELETE", "/bkt0"), 1u);
}

TEST_F(VolumeStorages, StoragesOfOneVolumeShareItsConnections) {
  auto a = storage(0);
  auto b = storage(1);
  ASSERT_TRUE(a && b);
  // One request after the other: the second storage takes the connection the
  // first one left open, as both are the same endpoint's.
  ASSERT_TRUE(put(*a, "demo/x"));
  ASSERT_TRUE(put(*b, "demo/x"));
  ASSERT_TRUE(put(*a, "demo/y"));
  EXPECT_EQ(server.connection_count(), 1);
  // Each storage still signs with its own keys for its own bucket.
  EXPECT_TRUE(server_saw("PUT", "/bkt0/x"));
  EXPECT_TRUE(server_saw("PUT", "/bkt1/x"));
}

// Each storage is worked on by a thread of its own until it is released;
// the volume and the storages go one by one in the case's order, each while
// the others still work and with a request of its own still pending.
TEST_F(VolumeStorages, ReleasedInAnyOrderWhileTheOthersWork) {
  constexpr int kVolume = -1;
  constexpr std::size_t kStorages = 4;
  constexpr std::size_t kTearsDown = 2;  // the storage whose closing task deletes its bucket
  const std::vector<std::vector<int>> orders = {
      {kVolume, 0, 1, 2, 3}, {0, 3, kVolume, 2, 1}, {3, 2, 1, 0, kVolume}, {2, kVolume, 0, 3, 1}};
  const std::size_t threads_before = thread_count();

  for (std::size_t round = 0; round < orders.size(); ++round) {
    const auto& order = orders[round];
    SCOPED_TRACE(::testing::PrintToString(order));
    if (!volume) ASSERT_NO_FATAL_FAILURE(SetUp());
    std::vector<std::unique_ptr<host::Storage>> storages;
    for (std::size_t i = 0; i < kStorages; ++i) {
      storages.push_back(storage(i, i == kTearsDown ? "destroy_bucket" : "do_nothing"));
      ASSERT_TRUE(storages.back());
    }
    struct Worker {
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> done{0};
      std::atomic<std::size_t> failed{0};
      std::thread thread;
    };
    std::vector<Worker> workers(kStorages);
    for (std::size_t i = 0; i < kStorages; ++i) {
      workers[i].thread = std::thread([&, i] {
        for (std::size_t n = 0; !workers[i].stop; ++n) {
          const std::string key = fmt::format("demo/w/{}", n % 8);
          bool ok = false;
          if (n % 2 == 0) {
            ok = static_cast<bool>(put(*storages[i], key));
          } else {
            auto replies = host.query(*storages[i], test::ke(key), "");
            ok = replies && replies->size() == 1;
          }
          (ok ? workers[i].done : workers[i].failed)++;
        }
      });
    }
    // Until each working storage has answered a few more requests, bounded.
    auto let_them_work = [&] {
      std::vector<std::size_t> from(kStorages);
      for (std::size_t i = 0; i < kStorages; ++i) from[i] = workers[i].done;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (std::size_t i = 0; i < kStorages; ++i) {
        while (storages[i] && workers[i].done < from[i] + 3 && workers[i].failed == 0 &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };

    for (int which : order) {
      let_them_work();
      if (which == kVolume) {
        volume.reset();
        continue;
      }
      Worker& worker = workers[static_cast<std::size_t>(which)];
      worker.stop = true;
      worker.thread.join();
      auto& released = storages[static_cast<std::size_t>(which)];
      auto pending = asio::co_spawn(host.executor(), released->on_sample(text_sample("demo/last")),
                                    asio::use_future);
      released.reset();
      auto outcome = pending.get();
      EXPECT_TRUE(outcome) << which << ": " << outcome.error().to_string();
    }
    for (std::size_t i = 0; i < kStorages; ++i) {
      EXPECT_EQ(workers[i].failed, 0u) << "storage " << i;
      EXPECT_GE(workers[i].done, 3u) << "storage " << i;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string torn_down = fmt::format("/bkt{}", kTearsDown);
    while (server_saw("DELETE", torn_down) <= round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server_saw("DELETE", torn_down), round + 1) << "the closing task ran";
  }
  // With the last of each round the volume's runtime and transport stopped:
  // what remains is the closing tasks' executor, made on first use.
  EXPECT_LE(thread_count(), threads_before + 2);
}

}  // namespace
}  // namespace kb::backend
