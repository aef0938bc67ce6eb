/*
 * Drives Transport against a scripted local server and checks both ends: the HttpResult a caller
 * receives and the requests the server recorded. A test queues answers with push or computes them
 * with set_handler, sends through one helper that runs a coroutine to its end, and then reads
 * requests or request_count. Two tests bypass that helper because they are about the executor the
 * answer is delivered on. The TLS tests share two certificate authorities, made once for their
 * suite, and differ in which roots the transport is given.
 */
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "src/s3/transport.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_ca.hpp"

namespace kb::s3 {
namespace {

using test::Fault;
using test::FakeResponse;
using test::FakeStoreServer;

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. A failed create
// is recorded as a test failure and yields null.
std::shared_ptr<Transport> make_transport(ClientSettings settings = {}, SharedTlsSettings tls = nullptr) {
  auto t = Transport::create(settings, std::move(tls));
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

// Runs one request to completion on the calling thread's behalf. Capturing by reference is valid
// here because the lambda temporary and the by-value req both live until the return expression
// ends, and run_awaitable hands back the finished HttpResult within it.
HttpResult send(Transport& t, HttpRequest req) {
  return test::run_awaitable([&]() -> asio::awaitable<HttpResult> {
    co_return co_await t.async_send(std::move(req), asio::use_awaitable);
  }());
}

HttpRequest get(const std::string& url) { return HttpRequest{.method = "GET", .url = url}; }

// Copies the characters into a buffer of its own, so the viewed text may go away before the
// request is sent. Empty text gives a non-null body of zero bytes, which is not the same as
// leaving the body unset.
SharedBody bytes(std::string_view s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

// Parameters, not lambda captures: they live in the coroutine frame.
asio::awaitable<std::string> fetch_checking_thread(Transport& transport, std::string endpoint, int i,
                                                   std::thread::id expected_thread) {
  auto r = co_await transport.async_send(get(endpoint + "/b/k" + std::to_string(i)), asio::use_awaitable);
  // Runs after resumption, so it sees the thread the completion was delivered on. Had the
  // transport resumed the coroutine directly from its own transfer thread, the ids would differ.
  // Problems are returned as text so that the comparison in the test body shows them.
  if (std::this_thread::get_id() != expected_thread) co_return "wrong thread";
  if (!r) co_return r.error().message;
  co_return std::string(r->body_text());
}

TEST(Transport, ConcurrentRequestsCompleteOnTheExecutorThatAwaitsThem) {
  FakeStoreServer server;
  // Echoing the path ties each answer to its request, so a mixed-up pair is noticed. The delay
  // depends on the path length: "/b/k5" has 5 characters and waits 5 ms, "/b/k10" has 6 and waits
  // 6 ms, so later requests can overlap earlier ones.
  server.set_handler([](const test::RecordedRequest& r) {
    return FakeResponse{200, {}, r.path, Fault::None, std::chrono::milliseconds(r.path.size() % 7)};
  });
  auto transport = make_transport();

  asio::io_context ctx[2];
  // Without the guards a context with nothing to do yet would let run() return before the first
  // coroutine is spawned, and its requests would never be started.
  auto guard0 = asio::make_work_guard(ctx[0]);
  auto guard1 = asio::make_work_guard(ctx[1]);
  std::thread threads[2] = {std::thread([&] { ctx[0].run(); }), std::thread([&] { ctx[1].run(); })};
  // Each context is run by exactly one thread, so a thread id identifies the context a coroutine
  // belongs to.
  const std::thread::id ids[2] = {threads[0].get_id(), threads[1].get_id()};

  constexpr int kRequests = 60;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kRequests; ++i) {
    auto& c = ctx[i % 2];
    const auto expected_thread = ids[i % 2];
    results.push_back(asio::co_spawn(c, fetch_checking_thread(*transport, server.endpoint(), i, expected_thread),
                                     asio::use_future));
  }
  // Waits for every result before the guards go. Resetting them is what lets run() return, so it
  // has to come before the joins.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i].get(), "/b/k" + std::to_string(i));
  guard0.reset();
  guard1.reset();
  for (auto& t : threads) t.join();
}

TEST(Transport, KeepsConnectionsAliveAcrossRequests) {
  FakeStoreServer server;
  auto transport = make_transport();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(*transport, get(server.endpoint() + "/b")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The server labels each request with the connection it came in on. Five requests in a row must
  // share one label, which means the transport neither closed the connection nor opened another
  // between them.
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs.front().connection);
}

TEST(Transport, KeepsWorkingAfterTheRuntimeThatStartedItStopped) {
  FakeStoreServer server;
  auto transport = make_transport();
  {
    // This context is destroyed at the end of the block while the transport lives on. The second
    // request then runs elsewhere, so it fails if the transport kept anything tied to the first
    // context.
    asio::io_context first;
    auto f = asio::co_spawn(first, transport->async_send(get(server.endpoint() + "/one"), asio::use_awaitable),
                            asio::use_future);
    // Returns once the spawned coroutine has finished, so the get() below finds its result ready.
    first.run();
    ASSERT_TRUE(f.get());
  }
  auto second = send(*transport, get(server.endpoint() + "/two"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->status, 200);
}

TEST(Transport, SendsPathBodyAndHeadersExactlyAsGiven) {
  FakeStoreServer server;
  auto transport = make_transport();
  // The path holds what a URL normaliser would rewrite: with dot segments removed,
  // "/b//a/./../c%20d%2B" becomes "/b//c%20d%2B". S3 signatures cover the path, so such a change
  // on the way out would make the server reject the request.
  HttpRequest put{.method = "PUT",
                  .url = server.endpoint() + "/b//a/./../c%20d%2B",
                  .headers = {{"x-amz-meta-t", "v"}, {"x-empty", ""}},
                  .body = bytes("hello")};
  ASSERT_TRUE(send(*transport, put));
  // A body of zero bytes must still announce itself with Content-Length 0, which is checked on the
  // second recorded request.
  HttpRequest empty{.method = "PUT", .url = server.endpoint() + "/b/e", .body = bytes("")};
  ASSERT_TRUE(send(*transport, empty));
  ASSERT_TRUE(send(*transport, HttpRequest{.method = "DELETE", .url = server.endpoint() + "/b/e"}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/b//a/./../c%20d%2B");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].header("Content-Length"), "5");
  EXPECT_EQ(reqs[0].header("x-amz-meta-t"), "v");
  EXPECT_EQ(reqs[0].header("x-empty"), "");
  // Nothing the caller did not ask for and could not have signed.
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
}

// Requests one after another share easy handles: nothing of one may reach the next.
TEST(Transport, ARequestCarriesNothingOfTheOneBefore) {
  FakeStoreServer server;
  auto transport = make_transport();
  const std::string url = server.endpoint() + "/b/k";
  // The order matters: each request leaves something its successor must not inherit. The first GET
  // follows a PUT with a header and a body, the second follows a HEAD, and the DELETE follows a
  // POST with a body.
  const std::vector<HttpRequest> sequence = {
      {.method = "PUT", .url = url, .headers = {{"x-amz-meta-t", "v"}}, .body = bytes("hello")},
      get(url),
      {.method = "HEAD", .url = url},
      get(url),
      {.method = "POST", .url = url + "?delete", .body = bytes("ab")},
      {.method = "DELETE", .url = url},
  };
  for (const auto& req : sequence) {
    auto r = send(*transport, req);
    ASSERT_TRUE(r) << req.method << ": " << r.error().message;
  }
  // Parallel to sequence by index: only the PUT and the POST send a body, and only the PUT at
  // index 0 carries the metadata header.
  const std::vector<std::string> bodies = {"hello", "", "", "", "ab", ""};
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), sequence.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(sequence[i].method + " #" + std::to_string(i));
    EXPECT_EQ(reqs[i].method, sequence[i].method);
    EXPECT_EQ(reqs[i].body, bodies[i]);
    EXPECT_EQ(reqs[i].header("x-amz-meta-t").has_value(), i == 0);
  }
}

TEST(Transport, LargeBodiesDoNotWaitForContinue) {
  FakeStoreServer server;
  auto transport = make_transport();
  // libcurl adds "Expect: 100-continue" to large uploads by default and then pauses for the
  // server's go-ahead. A body of 3 MiB is large enough to trigger that, so the missing header
  // below shows the default is switched off.
  std::string big(3 * 1024 * 1024, 'x');
  ASSERT_TRUE(send(*transport, HttpRequest{.method = "PUT", .url = server.endpoint() + "/b/big", .body = bytes(big)}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), big.size());
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
}

TEST(Transport, FailuresWithoutAnswerAreNamed) {
  struct Case {
    Fault fault;
    ErrorKind kind;
  } cases[] = {
      {Fault::Reset, ErrorKind::Transport},
      {Fault::CutBody, ErrorKind::Transport},
      {Fault::NeverAnswer, ErrorKind::Timeout},
  };
  ClientSettings settings;
  // Keeps the NeverAnswer case short: the transport gives up after a second of silence and reports
  // Timeout, not Transport.
  settings.idle_timeout = std::chrono::seconds(1);
  auto transport = make_transport(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // The server is new for each case while the transport is shared, so each case also shows that
    // the transport still works after the failure before it.
    FakeStoreServer server;
    server.push(FakeResponse{200, {}, std::string(1000, 'b'), c.fault});
    auto r = send(*transport, get(server.endpoint() + "/b/k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // Not permanent means another attempt may succeed, unlike the certificate failures in the TLS
    // tests.
    EXPECT_FALSE(r.error().permanent);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(Transport, ConnectionRefusedIsATransportError) {
  std::string url;
  {
    // Destroyed at the end of the block, so the url points at a port on which this server no
    // longer listens.
    FakeStoreServer gone;
    url = gone.endpoint() + "/b";
  }
  auto transport = make_transport();
  auto r = send(*transport, get(url));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
}

TEST(Transport, BoundsAnswersReadForParsing) {
  FakeStoreServer server;
  ClientSettings settings;
  settings.max_error_body_bytes = 1000;
  auto transport = make_transport(settings);

  // An error body is cut to its head; the status still counts.
  server.push(FakeResponse{500, {}, std::string(100'000, 'e')});
  auto error_answer = send(*transport, get(server.endpoint() + "/b/k"));
  // A 500 is still an answer at this layer: the result holds a value and the caller judges the
  // status. Errors are kept for requests that got no usable answer.
  ASSERT_TRUE(error_answer);
  EXPECT_EQ(error_answer->status, 500);
  EXPECT_EQ(error_answer->body.size(), 1000u);

  // A success body above the request's bound is refused.
  server.push(FakeResponse{200, {}, std::string(5000, 'x')});
  HttpRequest bounded = get(server.endpoint() + "/b?list-type=2");
  // This bound belongs to the single request, whereas the bound for error bodies comes from the
  // settings. 5000 bytes exceed 4096, and the answer is refused whole, not cut as an error body
  // is.
  bounded.max_body_bytes = 4096;
  auto too_big = send(*transport, bounded);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, ErrorKind::Transport);

  // Object bodies are not bounded.
  server.push(FakeResponse{200, {{"Content-Encoding", "text/plain"}}, std::string(2 * 1024 * 1024, 'o')});
  auto object = send(*transport, get(server.endpoint() + "/b/o"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->body.size(), 2u * 1024 * 1024);
  // The header was sent as "Content-Encoding", so this also shows that the lookup ignores case.
  EXPECT_EQ(object->header("content-encoding"), "text/plain");
}

TEST(Transport, RefusesControlCharactersInHeadersBeforeSending) {
  FakeStoreServer server;
  auto transport = make_transport();
  // The value with a NUL needs its length of 3 spelled out, since a string built from the bare
  // literal would end at the NUL and be a harmless "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("\x7f")}) {
    HttpRequest req = get(server.endpoint() + "/b/k");
    req.headers.emplace_back("Content-Encoding", bad);
    auto r = send(*transport, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The allowed side of the rule: tab, space, bytes from 0x80 up, and '~', the last character
  // before the refused 0x7F.
  EXPECT_TRUE(is_valid_header_value("tab\there \x80\xff ~"));
}

// An executor whose first posts fail for want of memory, as asio::post does
// when the transfer thread cannot allocate the posted operation.
struct ShortOfMemoryExecutor {
  asio::io_context* context;
  // Shared because asio copies executors freely: all copies must draw on one count, and the test
  // reads it at the end.
  std::shared_ptr<std::atomic<int>> failures_left;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  // Promises that execute does not run the function inside the call, which holds because it posts
  // to the context.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class F>
  void execute(F f) const {
    // fetch_sub returns the count before the decrement. Starting at 3, the calls that see 3, 2 and
    // 1 throw, and the fourth sees 0 and posts.
    if (failures_left->fetch_sub(1) > 0) throw std::bad_alloc();
    asio::post(*context, std::move(f));
  }
  bool operator==(const ShortOfMemoryExecutor& o) const noexcept { return context == o.context; }
};

TEST(Transport, AnAnswerThatCannotBeHandedOnForWantOfMemoryIsHandedOnLaterAndTheProcessLives) {
  FakeStoreServer server;
  server.push(FakeResponse{200, {}, "body"});
  // Before the transport, so it goes after it: the transfer thread may still
  // be inside its post to the context when the handler has run.
  asio::io_context context;
  auto transport = make_transport();
  ShortOfMemoryExecutor executor{&context, std::make_shared<std::atomic<int>>(3)};
  std::optional<HttpResult> got;
  auto guard = asio::make_work_guard(context);  // this executor tracks no work of its own
  transport->async_send(get(server.endpoint() + "/b/k"), asio::bind_executor(executor, [&](HttpResult r) {
                          got = std::move(r);
                          guard.reset();
                        }));
  // Returns as soon as the handler has reset the guard and no work is left. The limit of five
  // seconds turns a lost answer into a failed check instead of a hang.
  context.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value()) << "the answer was lost";
  ASSERT_TRUE(*got) << got->error().message;
  EXPECT_EQ((*got)->body_text(), "body");
  // A count of 0 or less proves that all three failures took place, so the answer did not simply
  // get through at the first attempt.
  EXPECT_LE(executor.failures_left->load(), 0);
}

// Holds two certificate authorities for the whole suite, since making them is costly enough to do
// once. Only trusted_ signs the server's certificate; other_ serves as a root that does not match
// it. Both pointers start null, so the deletes at the end do no harm if setup stopped early.
class TransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto trusted = test::make_test_ca("trusted");
    auto other = test::make_test_ca("other");
    ASSERT_TRUE(trusted && other) << "openssl could not make the test authorities";
    trusted_ = new test::TestCa(std::move(*trusted));
    other_ = new test::TestCa(std::move(*other));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }
  static SharedTlsSettings roots(std::string pem) {
    return std::make_shared<const TlsSettings>(TlsSettings{std::move(pem)});
  }
  static test::FakeTlsIdentity identity() {
    return {trusted_->server_cert.string(), trusted_->server_key.string()};
  }
  static inline test::TestCa* trusted_ = nullptr;
  static inline test::TestCa* other_ = nullptr;
};

TEST_F(TransportTls, TrustsExactlyTheConfiguredRoots) {
  // One server with one certificate serves all cases, so only the roots given to the transport
  // decide the outcome. The case with two authorities puts the right one second, which shows that
  // the whole bundle is read and not just its first certificate.
  FakeStoreServer server(identity());
  struct Case {
    const char* name;
    SharedTlsSettings tls;
    bool ok;
  } cases[] = {
      {"the signing CA", roots(trusted_->ca_pem), true},
      {"another CA first, then the signing CA", roots(other_->ca_pem + trusted_->ca_pem), true},
      {"another CA only", roots(other_->ca_pem), false},
      {"no certificate at all", roots(""), false},
      {"system roots only", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Roots are passed when a transport is created, so each case needs its own.
    auto transport = make_transport({}, c.tls);
    auto r = send(*transport, get(server.endpoint() + "/b"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Transport);
      EXPECT_TRUE(r.error().permanent) << "another attempt meets the same certificate";
    }
  }
}

TEST_F(TransportTls, RefusesPlainHttpEndpointsBeforeSending) {
  // Made without an identity, so its endpoint is plain http. With TLS settings given, the
  // transport must refuse it by its scheme, and the count of zero shows that nothing was sent
  // first.
  FakeStoreServer plain;
  auto transport = make_transport({}, roots(trusted_->ca_pem));
  auto r = send(*transport, get(plain.endpoint() + "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
  EXPECT_NE(r.error().message.find("https"), std::string::npos);
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace kb::s3
