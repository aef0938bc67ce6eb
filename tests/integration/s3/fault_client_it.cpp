// The S3 client facing a store that refuses, resets, stalls, trickles or
// sheds load: every request ends with an answer or a named error, and the
// same client works again once the store does.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "src/s3/client.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/rgw_env.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
using test::FaultProxy;
using test::ProxyFault;

constexpr std::size_t kBigObjectBytes = 256 * 1024;

template <class T>
T run(asio::awaitable<T> a) {
  return test::run_awaitable(std::move(a));
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return v;
}

ErrorKind kind_of(const Error& e) {
  const OperationError* s = e.as<OperationError>();
  EXPECT_NE(s, nullptr) << e.to_string();
  return s ? s->kind : ErrorKind::InvalidRequest;
}

// Short limits and quick retries, so a fault costs a test seconds, not minutes.
ClientSettings impatient() {
  ClientSettings s;
  s.connect_timeout = 2s;
  s.idle_timeout = 2s;
  s.request_deadline = 3s;
  s.retry.base = 1ms;
  s.retry.cap = 5ms;
  return s;
}

class FaultClient : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test::rgw_env();
    if (!env_) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: run under scripts/with-rgw.sh";
    direct_ = make_client(env_->endpoint, {});
    ASSERT_NE(direct_, nullptr);
    bucket_ = test::fresh_bucket_name("kb-fault-client");
    ASSERT_TRUE(run(direct_->create_bucket(bucket_, std::nullopt)));
    auto put = run(direct_->put_object(PutObjectInput(bucket_, "big", pattern(kBigObjectBytes))));
    ASSERT_TRUE(put) << put.error().to_string();
    proxy_ = std::make_unique<FaultProxy>(env_->endpoint);
  }

  void TearDown() override {
    if (!direct_) return;
    proxy_.reset();
    (void)run(direct_->delete_objects(bucket_, {std::string("big"), std::string("put-through-reset")}));
    (void)run(direct_->delete_bucket(bucket_));
  }

  std::shared_ptr<Client> make_client(const std::string& endpoint, ClientSettings settings) {
    auto c = Client::create(env_->credentials(), std::nullopt, endpoint, nullptr, settings);
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? *c : nullptr;
  }

  void expect_big_object(const Result<GetObjectOutput>& got) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->body == pattern(kBigObjectBytes)) << "body of " << got->body.size() << " bytes differs";
  }

  std::optional<test::RgwEnv> env_;
  std::shared_ptr<Client> direct_;
  std::string bucket_;
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(FaultClient, EachFaultEndsInANamedErrorByTheDeadlineAndTheClientRecovers) {
  struct Case {
    const char* name;
    ProxyFault fault;
    ErrorKind kind;
    // Reaching the proxy, over all attempts: resets are retried until the
    // deadline; a stall is ended by the idle limit, then by the deadline.
    std::size_t min_connections, max_connections;
  };
  const Case cases[] = {
      {"refused", ProxyFault::refuse(), ErrorKind::Transport, 0, 0},
      {"reset in the middle of the body", ProxyFault::reset_after(64 * 1024), ErrorKind::Transport, 3, 100000},
      {"reset before any answer", ProxyFault::reset_after(0), ErrorKind::Transport, 3, 100000},
      {"stalled", ProxyFault::stall(), ErrorKind::Timeout, 2, 2},
  };
  auto client = make_client(proxy_->endpoint(), impatient());
  ASSERT_NE(client, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->set_fault(c.fault);
    const auto before = proxy_->connections_accepted();
    const auto start = std::chrono::steady_clock::now();
    auto got = run(client->get_object(bucket_, "big"));
    ASSERT_FALSE(got) << "a faulty store gave " << got->body.size() << " bytes";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s + 1s);
    EXPECT_EQ(kind_of(got.error()), c.kind) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(bucket_), std::string::npos) << got.error().to_string();
    EXPECT_GE(proxy_->connections_accepted() - before, c.min_connections);
    EXPECT_LE(proxy_->connections_accepted() - before, c.max_connections);

    proxy_->set_fault(ProxyFault::pass_through());
    expect_big_object(run(client->get_object(bucket_, "big")));
  }
}

TEST_F(FaultClient, AnUploadWhoseAnswerIsLostIsReportedAndItsRetryStoresTheObjectOnce) {
  auto client = make_client(proxy_->endpoint(), impatient());
  ASSERT_NE(client, nullptr);
  // The store takes the object, the answer never reaches the client.
  proxy_->set_fault(ProxyFault::reset_after(0));
  auto lost = run(client->put_object(PutObjectInput(bucket_, "put-through-reset", pattern(1000))));
  ASSERT_FALSE(lost);
  EXPECT_EQ(kind_of(lost.error()), ErrorKind::Transport);

  proxy_->set_fault(ProxyFault::pass_through());
  auto put = run(client->put_object(PutObjectInput(bucket_, "put-through-reset", pattern(2000))));
  ASSERT_TRUE(put) << put.error().to_string();
  auto got = run(direct_->get_object(bucket_, "put-through-reset"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->body == pattern(2000));
}

TEST_F(FaultClient, ASlowButFlowingAnswerIsReadWholeUnlessTheRequestLimitEndsIt) {
  auto client = make_client(proxy_->endpoint(), impatient());
  ASSERT_NE(client, nullptr);
  // 8 KiB every 10 ms: far slower than the store, far faster than the idle limit.
  proxy_->set_fault(ProxyFault::slow(8 * 1024, 10ms));
  expect_big_object(run(client->get_object(bucket_, "big")));

  // 1 KiB every 50 ms needs about 13 s for the object: a 300 ms cap on the
  // whole request (plus a quarter second for its size) must end it.
  auto capped_settings = impatient();
  capped_settings.request_deadline = 300ms;
  auto capped = make_client(proxy_->endpoint(), capped_settings);
  ASSERT_NE(capped, nullptr);
  proxy_->set_fault(ProxyFault::slow(1024, 50ms));
  auto got = run(capped->get_object(bucket_, "big"));
  ASSERT_FALSE(got);
  EXPECT_EQ(kind_of(got.error()), ErrorKind::Timeout) << got.error().to_string();
}

// Bounded wait for a condition another thread makes true; the bound only
// keeps a broken build from hanging the suite.
template <class F>
bool eventually(F condition, std::chrono::seconds bound = 60s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FaultClientConcurrency : public FaultClient {};

TEST_F(FaultClientConcurrency, StalledRequestsHoldNoThreadOfTheRuntime) {
  auto settings = impatient();
  settings.idle_timeout = 120s;  // the stalled requests must outlast the rest of the test
  settings.request_deadline = 120s;
  auto client = make_client(proxy_->endpoint(), settings);
  ASSERT_NE(client, nullptr);
  asio::thread_pool runtime(2);

  constexpr int kStalled = 16;
  proxy_->set_fault(ProxyFault::stall());
  std::vector<std::future<Result<GetObjectOutput>>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(asio::co_spawn(runtime, client->get_object(bucket_, "big"), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return proxy_->connections_open() >= kStalled; }))
      << proxy_->connections_open() << " of " << kStalled << " requests reached the store";

  proxy_->set_fault(ProxyFault::pass_through(), FaultProxy::OpenConnections::Keep);
  for (int i = 0; i < 4; ++i) {
    auto fresh = asio::co_spawn(runtime, client->get_object(bucket_, "big"), asio::use_future);
    ASSERT_EQ(fresh.wait_for(60s), std::future_status::ready) << "a runtime thread is held by a stalled request";
    expect_big_object(fresh.get());
  }
  for (auto& f : stalled) EXPECT_NE(f.wait_for(0s), std::future_status::ready);

  // Cut loose, the stalled requests retry through the healed store.
  proxy_->reset_connections();
  for (auto& f : stalled) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    expect_big_object(f.get());
  }
  runtime.join();
}

// 64 puts at once into `server`, each result.
std::vector<Result<Answer>> concurrent_puts(test::FakeStoreServer& server, ClientSettings settings) {
  constexpr int kPuts = 64;
  settings.retry.base = 1ms;
  settings.retry.cap = 20ms;
  auto client = Client::create(Credentials{"AKIDEXAMPLE", SecretString("secret"), std::nullopt, "test"},
                               std::string("eu-west-1"), server.endpoint(), nullptr, settings);
  EXPECT_TRUE(client) << client.error().to_string();
  if (!client) return {};
  asio::thread_pool runtime(2);
  std::vector<std::future<Result<Answer>>> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back(asio::co_spawn(
        runtime, (*client)->put_object(PutObjectInput("b", "k" + std::to_string(i), pattern(100))),
        asio::use_future));
  }
  std::vector<Result<Answer>> results;
  for (auto& f : puts) {
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "a put never ended";
      continue;
    }
    results.push_back(f.get());
  }
  runtime.join();
  return results;
}

TEST(FaultClientStormConcurrency, ASlowDownStormIsRiddenOutAndWhatOutlastsTheDeadlineFailsClearly) {
  const std::string slow_down = test::read_test_data("s3-xml/error-slow-down.xml");
  auto storm = [&](std::size_t answers) {
    return [&slow_down, answers, answered = std::make_shared<std::atomic<std::size_t>>(0)](
               const test::RecordedRequest&) {
      if ((*answered)++ < answers) return test::FakeResponse{503, {{"Content-Type", "application/xml"}}, slow_down};
      return test::FakeResponse{200};
    };
  };
  // A storm of more than two 503s per put, within the deadline: none fails,
  // and each put ends with the one 200 it got.
  constexpr std::size_t kStormAnswers = 150;
  test::FakeStoreServer short_storm;
  short_storm.set_handler(storm(kStormAnswers));
  const auto ridden = concurrent_puts(short_storm, ClientSettings{});
  ASSERT_EQ(ridden.size(), 64u);
  for (const auto& r : ridden) EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(short_storm.request_count(), kStormAnswers + 64);

  // A storm that outlasts the deadline: every put fails with the store's SlowDown by it.
  test::FakeStoreServer endless_storm;
  endless_storm.set_handler(storm(~std::size_t{0}));
  ClientSettings impatient_settings;
  // Long enough for more than three attempts on a loaded machine: the
  // waits before the fourth are at most 100 + 200 + 400 ms.
  impatient_settings.request_deadline = 3s;
  impatient_settings.retry.max_attempts = 1'000'000;  // the deadline ends it
  // Each put's own retries until the deadline: the client-wide bounds, which
  // would space 64 puts' attempts to a few each, are shown elsewhere.
  impatient_settings.retry_quota.enabled = false;
  impatient_settings.send_rate.enabled = false;
  const auto start = std::chrono::steady_clock::now();
  const auto failed = concurrent_puts(endless_storm, impatient_settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s + 3s);
  ASSERT_EQ(failed.size(), 64u);
  for (const auto& r : failed) {
    ASSERT_FALSE(r);
    const OperationError* e = r.error().as<OperationError>();
    ASSERT_NE(e, nullptr) << r.error().to_string();
    EXPECT_EQ(e->code, "SlowDown");
    EXPECT_EQ(e->http_status, 503);
    EXPECT_GT(e->attempts, 3);
    EXPECT_NE(r.error().to_string().find("SlowDown"), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace kb::s3
