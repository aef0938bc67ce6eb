// A name whose resolution never answers, against the one transfer thread:
// a request on it that reaches its deadline must end then, and must not hold
// up the deadlines of the other transfers. libcurl is built here with its
// threaded resolver, which takes no DNS server of its own, so this program
// stands in the system's getaddrinfo for the names under `.stalled.test`
// with one that answers only when the test lets it (or after 10 s).

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "src/s3/transport.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/run_awaitable.hpp"

namespace {

std::mutex resolver_mutex;
std::condition_variable resolver_released;
bool resolver_open = false;

bool stalled_name(const char* node) {
  return node != nullptr && std::string_view(node).ends_with(".stalled.test");
}

}  // namespace

// Visible, though the tree hides symbols by default: libcurl must bind to it.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (stalled_name(node)) {
    std::unique_lock lock(resolver_mutex);
    resolver_released.wait_for(lock, std::chrono::seconds(10), [] { return resolver_open; });
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_getaddrinfo = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_getaddrinfo(node, service, hints, res);
}

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  HttpResult result;
  double seconds = 0;
};

std::future<Outcome> send_in_background(Transport& transport, HttpRequest request) {
  return std::async(std::launch::async, [&transport, request = std::move(request)]() mutable {
    const auto start = Clock::now();
    HttpResult r = test::run_awaitable([&]() -> asio::awaitable<HttpResult> {
      co_return co_await transport.async_send(std::move(request), asio::use_awaitable);
    }());
    return Outcome{std::move(r), std::chrono::duration<double>(Clock::now() - start).count()};
  });
}

TEST(TransportStalledResolver, ARequestWhoseNameNeverResolvesEndsAtItsDeadlineAndHoldsUpNoOther) {
  test::FakeStoreServer server;
  server.set_handler([](const test::RecordedRequest&) {
    return test::FakeResponse{.fault = test::Fault::NeverAnswer};
  });
  auto transport = Transport::create(ClientSettings{}, nullptr);
  ASSERT_TRUE(transport);
  auto stalled = send_in_background(**transport, HttpRequest{.method = "GET",
                                                             .url = "http://store.stalled.test:9/b/k",
                                                             .deadline = Clock::now() + 300ms});
  std::this_thread::sleep_for(100ms);
  auto silent = send_in_background(**transport, HttpRequest{.method = "GET",
                                                            .url = server.endpoint() + "/b/k",
                                                            .deadline = Clock::now() + 600ms});
  const Outcome first = stalled.get();
  const Outcome second = silent.get();
  {
    std::lock_guard lock(resolver_mutex);
    resolver_open = true;
  }
  resolver_released.notify_all();

  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().kind, ErrorKind::Timeout) << first.result.error().message;
  EXPECT_LT(first.seconds, 1.5) << "the transfer thread waited for the resolver";
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().kind, ErrorKind::Timeout) << second.result.error().message;
  EXPECT_LT(second.seconds, 1.5) << "another transfer's deadline waited for the resolver";
  EXPECT_EQ(server.request_count(), 1u);
  RecordProperty("stalled name, seconds", std::to_string(first.seconds));
  RecordProperty("other transfer, seconds", std::to_string(second.seconds));
}

}  // namespace
}  // namespace kb::s3
