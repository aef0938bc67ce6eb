// How long an S3 request may take, what it retries and what it holds: a
// trickling or silent server, a store that refuses connections for a while or
// for good, and bodies cut after many bytes, against the scripted fake server
// and a fault proxy on loopback.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/s3/client.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_ca.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FakeResponse;
using test::FakeStoreServer;
using test::FaultProxy;
using test::ProxyFault;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Client> make_client(const std::string& endpoint, ClientSettings settings,
                                    SharedTlsSettings tls = nullptr) {
  auto c = Client::create(Credentials{"AKID", SecretString("secret"), std::nullopt, "test"},
                          std::string("us-east-1"), endpoint, std::move(tls), settings);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? *c : nullptr;
}

const OperationError& operation_error(const Error& e) {
  static const OperationError none{};
  const OperationError* s = e.as<OperationError>();
  EXPECT_NE(s, nullptr) << e.to_string();
  return s ? *s : none;
}

std::vector<std::uint8_t> filler(std::size_t n) { return std::vector<std::uint8_t>(n, 'x'); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server that trickles one byte a second is ended by the minimum transfer
// rate on each attempt and by the deadline in all, with a time-out error.
TEST(TimeLimits, ATrickleEndsInATimeOutByTheMinimumRateAndTheDeadline) {
  FakeStoreServer server;
  server.set_handler([](const test::RecordedRequest&) { return FakeResponse{200, {}, std::string(4096, 'b')}; });
  FaultProxy proxy(server.endpoint());
  proxy.set_fault(ProxyFault::slow(1, 1000ms));
  ClientSettings settings;
  settings.idle_timeout = 2s;
  settings.request_deadline = 5s;
  auto client = make_client(proxy.endpoint(), settings);

  const auto start = Clock::now();
  auto r = test::run_awaitable(client->get_object("b", "k"));
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  const OperationError& e = operation_error(r.error());
  EXPECT_EQ(e.kind, ErrorKind::Timeout) << e.display();
  EXPECT_GE(e.attempts, 2) << "each attempt ends at the minimum rate, not at the deadline";
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 5.0 + 1.5) << e.display();
  EXPECT_TRUE(e.display().starts_with("GetObject s3://b/k failed: timed out: ")) << e.display();
  RecordProperty("message", e.display());
}

// Flowing above the minimum rate but too slowly for the deadline, floor plus
// the body's size at the deadline rate: a put (size sent) and a get (size
// announced) both end at the deadline unless their size earns them the time.
TEST(TimeLimits, TheDeadlineIsAFloorPlusTheBodySizeAtTheDeadlineRate) {
  constexpr std::size_t kBody = 16 * 1024;  // about 2 s through the proxy
  struct Case {
    const char* name;
    bool put;
    std::size_t deadline_rate;
    bool completes;
  } cases[] = {
      {"get, size earns 4 s", false, 4 * 1024, true},
      {"get, size earns nothing", false, 1u << 30, false},
      {"put, size earns 4 s", true, 4 * 1024, true},
      {"put, size earns nothing", true, 1u << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    server.set_handler([&](const test::RecordedRequest&) {
      return FakeResponse{200, {}, c.put ? "" : std::string(kBody, 'b')};
    });
    FaultProxy proxy(server.endpoint());
    proxy.set_fault(ProxyFault::slow(800, 100ms));  // 8 KB/s: far above the minimum rate
    ClientSettings settings;
    settings.request_deadline = 1s;
    settings.deadline_bytes_per_second = c.deadline_rate;
    settings.retry.max_attempts = 1;
    auto client = make_client(proxy.endpoint(), settings);

    const auto start = Clock::now();
    std::optional<Error> failure;
    std::size_t got_bytes = 0;
    if (c.put) {
      auto put = test::run_awaitable(client->put_object(PutObjectInput("b", "k", filler(kBody))));
      if (!put) failure = put.error();
    } else {
      auto got = test::run_awaitable(client->get_object("b", "k"));
      if (got) got_bytes = got->body.size(); else failure = got.error();
    }
    const double took = seconds_since(start);
    EXPECT_EQ(!failure, c.completes) << (failure ? failure->to_string() : "") << " after " << took << " s";
    if (failure) {
      const OperationError& e = operation_error(*failure);
      EXPECT_EQ(e.kind, ErrorKind::Timeout);
      EXPECT_NE(e.message.find("within the request's deadline"), std::string::npos) << e.message;
      EXPECT_LT(took, 1.0 + 1.0);
      RecordProperty(c.name, e.display());
    } else if (!c.put) {
      EXPECT_EQ(got_bytes, kBody);
    }
  }
}

// Runs `op` on its own thread, so the test can change the store meanwhile.
template <class T>
std::future<T> in_background(asio::awaitable<T> op) {
  return std::async(std::launch::async, [op = std::move(op)]() mutable { return test::run_awaitable(std::move(op)); });
}

TEST(RetryBudget, RequestsRideOutAStoreThatRefusesConnectionsForAWhile) {
  FakeStoreServer server;
  FaultProxy proxy(server.endpoint());
  auto client = make_client(proxy.endpoint(), ClientSettings{});  // the defaults ride it out
  proxy.set_fault(ProxyFault::refuse());

  constexpr int kRequests = 8;
  const auto start = Clock::now();
  std::vector<std::future<Result<Answer>>> puts;
  for (int i = 0; i < kRequests; ++i) {
    puts.push_back(in_background(client->put_object(PutObjectInput("b", "k" + std::to_string(i), filler(100)))));
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server.request_count(), 0u) << "no request got through the refusing store";
  proxy.set_fault(ProxyFault::pass_through());
  for (auto& p : puts) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    auto r = p.get();
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // Back within the longest wait between attempts (2 s) of the store's return.
  EXPECT_LT(seconds_since(start), 3.0 + 2.0 + 1.0);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
}

TEST(RetryBudget, AStoreAwayLongerThanTheDeadlineEndsEachRequestByItAndTheClientRecovers) {
  FakeStoreServer server;
  FaultProxy proxy(server.endpoint());
  ClientSettings settings;
  settings.request_deadline = 1500ms;
  auto client = make_client(proxy.endpoint(), settings);
  proxy.set_fault(ProxyFault::refuse());

  const auto start = Clock::now();
  auto r = test::run_awaitable(client->put_object(PutObjectInput("b", "k", filler(100))));
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  const OperationError& e = operation_error(r.error());
  EXPECT_EQ(e.kind, ErrorKind::Transport);
  EXPECT_TRUE(e.connection_failure);
  EXPECT_GT(e.attempts, 1);
  EXPECT_NE(e.debug().find(fmt::format("after {} attempts", e.attempts)), std::string::npos) << e.debug();
  EXPECT_GT(took, 1.3) << "gave up before the deadline";
  EXPECT_LT(took, 1.5 + 0.5);
  RecordProperty("message", e.display());

  proxy.set_fault(ProxyFault::pass_through());
  auto again = test::run_awaitable(client->put_object(PutObjectInput("b", "k", filler(100))));
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST(RetryBudget, NoMoreThanTheAllowedRequestsWaitForARetry) {
  FakeStoreServer server;
  FaultProxy proxy(server.endpoint());
  ClientSettings settings;
  settings.retry.max_waiting_requests = 0;
  auto client = make_client(proxy.endpoint(), settings);
  proxy.set_fault(ProxyFault::refuse());
  const auto start = Clock::now();
  auto r = test::run_awaitable(client->get_object("b", "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(operation_error(r.error()).attempts, 1);
  EXPECT_LT(seconds_since(start), 1.0);
}

FakeResponse error_answer(int status, std::string_view code) {
  return FakeResponse{status, {{"Content-Type", "application/xml"}},
                      fmt::format("<Error><Code>{}</Code><Message>m</Message></Error>", code)};
}

// The bounds of one request alone, without the client-wide ones spacing its attempts.
ClientSettings one_request_alone() {
  ClientSettings settings;
  settings.retry.base = 1ms;
  settings.retry.cap = 5ms;
  settings.retry_quota.enabled = false;
  settings.send_rate.enabled = false;
  return settings;
}

TEST(RetryBudget, EveryAttemptsBytesCountAgainstTheRetryByteBoundAnsweredOrNot) {
  struct Case {
    const char* name;
    std::size_t body;
    std::uint64_t max_retried_bytes;
    std::size_t attempts;
  } cases[] = {
      // 1 MiB sent and answered 503: more than 64 KiB moved after the first.
      {"1 MiB under a 64 KiB bound", 1 << 20, 64 * 1024, 1},
      {"1 MiB under a 2.5 MiB bound", 1 << 20, 5 << 19, 3},
      {"1 KiB under a 64 KiB bound: max attempts end it", 1024, 64 * 1024, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    server.set_handler([](const test::RecordedRequest&) { return error_answer(503, "SlowDown"); });
    ClientSettings settings = one_request_alone();
    settings.retry.max_retried_bytes = c.max_retried_bytes;
    settings.retry.max_attempts = 5;
    auto r = test::run_awaitable(make_client(server.endpoint(), settings)->put_object(
        PutObjectInput("b", "k", filler(c.body))));
    ASSERT_FALSE(r);
    EXPECT_EQ(operation_error(r.error()).code, "SlowDown");
    EXPECT_EQ(server.request_count(), c.attempts);
    EXPECT_EQ(operation_error(r.error()).attempts, static_cast<int>(c.attempts));
  }
}

// Once the process gives up its closing work, no request retries.
TEST(RetryBudget, AbandonmentStopsRetries) {
  struct Case {
    const char* name;
    bool abandon_after_first;
    std::size_t attempts;
  } cases[] = {
      {"not abandoned: retried to the most attempts", false, 4},
      {"abandoned during the first attempt", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    FakeStoreServer server;
    server.set_handler([&](const test::RecordedRequest&) {
      if (c.abandon_after_first) *abandon = true;
      return error_answer(503, "SlowDown");
    });
    ClientSettings settings = one_request_alone();
    settings.retry.max_attempts = 4;
    settings.abandon = abandon;
    auto r = test::run_awaitable(make_client(server.endpoint(), settings)->delete_bucket("b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(operation_error(r.error()).code, "SlowDown");
    EXPECT_EQ(server.request_count(), c.attempts);
    EXPECT_EQ(r.error().to_string().find("not retried: the process is ending") != std::string::npos,
              c.abandon_after_first)
        << r.error().to_string();
  }
}

// A retry after an attempt that may have reached the store meets what that
// attempt did: our bucket, or an object or bucket already gone.
TEST(RetryBudget, ARetryThatMeetsWhatAnEarlierAttemptDidIsASuccessAndOnlyThen) {
  enum class Op { CreateBucket, DeleteBucket, DeleteObject, GetObject };
  const FakeResponse reset{200, {}, "", Fault::Reset};
  struct Case {
    const char* name;
    Op op;
    std::vector<FakeResponse> answers;
    const char* failure_code;  // nullptr: success
  } cases[] = {
      {"created, answer lost", Op::CreateBucket, {reset, error_answer(409, "BucketAlreadyOwnedByYou")}, nullptr},
      {"bucket deleted, answer lost", Op::DeleteBucket, {reset, error_answer(404, "NoSuchBucket")}, nullptr},
      {"object deleted, answer lost", Op::DeleteObject, {reset, error_answer(404, "NoSuchKey")}, nullptr},
      {"created, then a 500", Op::CreateBucket, {error_answer(500, "InternalError"), error_answer(409, "BucketAlreadyOwnedByYou")}, nullptr},
      {"ours at the first attempt", Op::CreateBucket, {error_answer(409, "BucketAlreadyOwnedByYou")}, "BucketAlreadyOwnedByYou"},
      {"gone at the first attempt", Op::DeleteBucket, {error_answer(404, "NoSuchBucket")}, "NoSuchBucket"},
      {"throttled, so not created by us", Op::CreateBucket, {error_answer(503, "SlowDown"), error_answer(409, "BucketAlreadyOwnedByYou")}, "BucketAlreadyOwnedByYou"},
      {"another code after a lost answer", Op::CreateBucket, {reset, error_answer(409, "BucketAlreadyExists")}, "BucketAlreadyExists"},
      {"a read is no deletion", Op::GetObject, {reset, error_answer(404, "NoSuchKey")}, "NoSuchKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    for (const auto& a : c.answers) server.push(a);
    auto client = make_client(server.endpoint(), one_request_alone());
    std::optional<Error> failure;
    switch (c.op) {
      case Op::CreateBucket: {
        auto r = test::run_awaitable(client->create_bucket("b", std::nullopt));
        if (!r) failure = r.error();
        break;
      }
      case Op::DeleteBucket: {
        auto r = test::run_awaitable(client->delete_bucket("b"));
        if (!r) failure = r.error();
        break;
      }
      case Op::DeleteObject: {
        auto r = test::run_awaitable(client->delete_object("b", "k"));
        if (!r) failure = r.error();
        break;
      }
      case Op::GetObject: {
        auto r = test::run_awaitable(client->get_object("b", "k"));
        if (!r) failure = r.error();
        break;
      }
    }
    EXPECT_EQ(server.request_count(), c.answers.size());
    if (c.failure_code == nullptr) {
      EXPECT_FALSE(failure) << failure->to_string();
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(operation_error(*failure).code, c.failure_code) << failure->to_string();
    }
  }
}

// The deadline cuts an attempt: when the store had answered an earlier one,
// that answer is what the caller learns, with the deadline.
TEST(TimeLimits, ADeadlineThatCutsAnAttemptAfterAnAnswerReportsTheAnswer) {
  const FakeResponse silent{200, {}, "", Fault::NeverAnswer};
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    ErrorKind kind;
    const char* code;
    long status;
  } cases[] = {
      {"SlowDown, then silence", {error_answer(503, "SlowDown"), silent}, ErrorKind::Service, "SlowDown", 503},
      {"500, then silence", {error_answer(500, "InternalError"), silent}, ErrorKind::Service, "InternalError", 500},
      {"silence from the start", {silent}, ErrorKind::Timeout, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    for (const auto& a : c.answers) server.push(a);
    server.set_handler([&](const test::RecordedRequest&) { return silent; });
    ClientSettings settings = one_request_alone();
    settings.request_deadline = 800ms;
    auto r = test::run_awaitable(make_client(server.endpoint(), settings)->put_object(
        PutObjectInput("b", "k", filler(10))));
    ASSERT_FALSE(r);
    const OperationError& e = operation_error(r.error());
    EXPECT_EQ(e.kind, c.kind) << e.display();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.attempts, static_cast<int>(server.request_count()));
    EXPECT_NE(e.display().find("within the request's deadline"), std::string::npos) << e.display();
    if (c.kind == ErrorKind::Service) {
      EXPECT_NE(e.display().find(fmt::format("deadline ended attempt {}", e.attempts)), std::string::npos)
          << e.display();
    }
    RecordProperty(c.name, e.display());
  }
}

// Puts without pause from 16 jobs, each request ending within 1 s, against a
// store that answers SlowDown to everything for 4 s and then takes
// everything: the store sees the client's rate fall, then recover.
TEST(ClientThrottle, AStoreThatThrottlesSeesTheRequestRateFallAndRecoverWhenItStops) {
  FakeStoreServer server;
  const auto start = Clock::now();
  constexpr auto kStorm = 4s;
  constexpr auto kEnd = 8s;
  std::mutex mutex;
  std::vector<int> per_second(8, 0);
  server.set_handler([&](const test::RecordedRequest&) {
    const auto at = Clock::now() - start;
    {
      std::lock_guard lock(mutex);
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(at).count();
      if (s < static_cast<long>(per_second.size())) ++per_second[static_cast<std::size_t>(s)];
    }
    return at < kStorm ? error_answer(503, "SlowDown") : FakeResponse{200};
  });
  ClientSettings settings;
  settings.request_deadline = 1s;
  settings.retry.base = 1ms;  // quick retries: the client-wide bounds must space them
  settings.retry.cap = 5ms;
  auto client = make_client(server.endpoint(), settings);
  asio::thread_pool runtime(2);
  auto job = [&]() -> asio::awaitable<void> {
    while (Clock::now() - start < kEnd) {
      (void)co_await client->put_object(PutObjectInput("b", "k", filler(10)));
    }
  };
  for (int i = 0; i < 16; ++i) asio::co_spawn(runtime, job(), asio::detached);
  runtime.join();
  RecordProperty("requests per second", fmt::format("{}", fmt::join(per_second, " ")));
  SCOPED_TRACE(fmt::format("requests per second: {}", fmt::join(per_second, " ")));
  // The storm's last second gets a fraction of its first, and a handful.
  EXPECT_LE(per_second[3] * 3, per_second[0]);
  EXPECT_LE(per_second[3], 10);
  // Once the storm ends, the rate is back to many times the storm's within 3 s.
  EXPECT_GE(*std::max_element(per_second.begin() + 5, per_second.begin() + 8), 200);
}

// Settings under which a failure retried until the deadline shows as many
// more attempts than the three a failure gets that waiting does not mend.
ClientSettings quick_retries() {
  ClientSettings settings;
  settings.request_deadline = 3s;
  settings.idle_timeout = 2s;
  settings.retry.base = 1ms;
  settings.retry.cap = 20ms;
  return settings;
}

// An answer that had begun and was cut or garbled is no connection lost:
// it gets three attempts, as a body cut by a close does. A header over the
// bound, interim answers included, and a length past 64 bits are final.
TEST(RetryBudget, AnAnswerCutOrGarbledIsRetriedThriceAndAnAnswerOverABoundNotAtAll) {
  const std::string body(1 << 20, 'b');
  struct Case {
    const char* name;
    FakeResponse answer;
    int attempts;  // 0: retried until the deadline
    bool cut;
  } cases[] = {
      {"1 MiB body reset at 512 KiB", {200, {}, body, Fault::ResetBody}, 3, true},
      {"1 MiB body closed at 512 KiB", {200, {}, body, Fault::CutBody}, 3, true},
      {"chunk size that is no number", {200, {}, "abc", Fault::BadChunk}, 3, true},
      {"interim answers without end", {200, {}, "", Fault::EndlessInterim}, 1, false},
      {"Content-Length of 2^64", {200, {{"Content-Length", "18446744073709551616"}}, "abc"}, 1, false},
      {"Content-Length of 2^63", {200, {{"Content-Length", "9223372036854775808"}}, "abc"}, 1, false},
      {"reset before any answer", {200, {}, "", Fault::Reset}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    server.set_handler([&](const test::RecordedRequest&) { return c.answer; });
    auto client = make_client(server.endpoint(), quick_retries());
    const auto start = Clock::now();
    auto r = test::run_awaitable(client->get_object("b", "k"));
    const double took = seconds_since(start);
    ASSERT_FALSE(r);
    const OperationError& e = operation_error(r.error());
    EXPECT_EQ(e.kind, ErrorKind::Transport) << e.display();
    EXPECT_EQ(is_cut_body(r.error()), c.cut) << e.display();
    if (c.attempts > 0) {
      EXPECT_EQ(e.attempts, c.attempts) << e.display();
      EXPECT_FALSE(e.connection_failure) << e.display();
      EXPECT_LT(took, 1.5) << e.display();
    } else {
      EXPECT_GT(e.attempts, 3) << e.display();
      EXPECT_TRUE(e.connection_failure) << e.display();
    }
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(e.attempts));
    if (c.answer.fault == Fault::EndlessInterim) {
      EXPECT_NE(e.message.find("header larger than 65536 bytes"), std::string::npos) << e.message;
      // Past the 64 KiB the client reads, at most what the sockets' buffers hold.
      EXPECT_LT(server.bytes_sent(), 16u << 20) << "the client read interim answers past its header bound";
      RecordProperty("interim answer bytes sent", std::to_string(server.bytes_sent()));
    }
    RecordProperty(c.name, e.display());
  }
}

class RetryBudgetTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = test::make_test_ca("retry-tls");
    ASSERT_TRUE(ca) << "openssl could not make the test authority";
    ca_ = new test::TestCa(std::move(*ca));
  }
  static void TearDownTestSuite() { delete ca_; }
  static SharedTlsSettings roots(std::string pem) {
    return std::make_shared<const TlsSettings>(TlsSettings{std::move(pem)});
  }
  static test::FakeTlsIdentity identity(bool tls_1_0_only = false) {
    return {ca_->server_cert.string(), ca_->server_key.string(), tls_1_0_only};
  }
  static inline test::TestCa* ca_ = nullptr;
};

// A handshake that fails on a disagreement meets it again on every attempt;
// one cut by a reset may be a store restarting, which waiting mends.
TEST_F(RetryBudgetTls, AHandshakeRefusedOnProtocolVersionOrCertificateIsFinalAtOnce) {
  FakeStoreServer plain;
  FakeStoreServer tls_1_0(identity(true));
  FakeStoreServer good(identity());
  FaultProxy cut_handshake(good.port());
  cut_handshake.set_fault(ProxyFault::reset_after(1));
  auto https = [](std::uint16_t port) { return fmt::format("https://127.0.0.1:{}", port); };
  struct Case {
    const char* name;
    std::string endpoint;
    SharedTlsSettings tls;
    bool final_at_once;
  } cases[] = {
      {"https to a plain HTTP port", https(plain.port()), roots(ca_->ca_pem), true},
      {"https to a plain HTTP port, system roots", https(plain.port()), nullptr, true},
      {"a server of TLS 1.0 only", https(tls_1_0.port()), roots(ca_->ca_pem), true},
      {"a certificate of an unknown authority", https(good.port()), nullptr, true},
      {"a handshake reset midway", https(cut_handshake.port()), roots(ca_->ca_pem), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client(c.endpoint, quick_retries(), c.tls);
    const auto start = Clock::now();
    auto r = test::run_awaitable(client->get_object("b", "k"));
    const double took = seconds_since(start);
    ASSERT_FALSE(r);
    const OperationError& e = operation_error(r.error());
    EXPECT_EQ(e.kind, ErrorKind::Transport) << e.display();
    if (c.final_at_once) {
      EXPECT_EQ(e.attempts, 1) << e.display();
      EXPECT_TRUE(e.permanent) << e.display();
      EXPECT_FALSE(e.connection_failure) << e.display();
      EXPECT_LT(took, 1.0) << e.display();
    } else {
      EXPECT_GT(e.attempts, 3) << e.display();
      EXPECT_TRUE(e.connection_failure) << e.display();
    }
    RecordProperty(c.name, e.display());
  }
  EXPECT_EQ(plain.request_count(), 0u) << "the handshake was taken for a request";
  EXPECT_EQ(tls_1_0.request_count(), 0u);
}

// Peak virtual size of this process: room reserved counts here even when
// no page of it was touched.
std::size_t peak_virtual_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(BodyLimits, ABodyCutAfterManyBytesIsNotFetchedAgainNorTrustedForItsAnnouncedLength) {
  // Announces 10 GiB, sends 1 MiB and closes.
  const FakeResponse cut{200, {{"Content-Length", std::to_string(10ull << 30)}}, std::string(2 << 20, 'b'), Fault::CutBody};
  struct Case {
    const char* name;
    std::uint64_t max_retried_bytes;
    std::size_t attempts;
  } cases[] = {
      {"small bodies are fetched again", 64ull << 20, 3},
      {"past the byte budget it is final", 512 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    server.set_handler([&](const test::RecordedRequest&) { return cut; });
    ClientSettings settings;
    settings.retry.max_retried_bytes = c.max_retried_bytes;
    settings.retry.base = 1ms;
    // A warm-up with the same threads first: each new thread's malloc arena
    // reserves address space of its own, which is not what is measured here.
    server.push(FakeResponse{200, {}, "warm"});
    ASSERT_TRUE(test::run_awaitable(make_client(server.endpoint(), settings)->get_object("b", "k")));
    auto client = make_client(server.endpoint(), settings);
    const std::size_t before = peak_virtual_bytes();
    auto r = test::run_awaitable(client->get_object("b", "k"));
    const std::size_t growth = peak_virtual_bytes() - before;
    ASSERT_FALSE(r);
    EXPECT_EQ(operation_error(r.error()).kind, ErrorKind::Transport);
    EXPECT_EQ(server.request_count() - 1, c.attempts);
    // Room for 10 GiB (or the 1 GiB a cap would give) shows far above this.
    EXPECT_LT(growth, 512u << 20) << "room was reserved for the announced length";
    RecordProperty(std::string(c.name) + " address space growth MiB", static_cast<int>(growth >> 20));
  }
}

}  // namespace
}  // namespace kb::s3
