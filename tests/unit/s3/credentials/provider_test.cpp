// The renewing provider with a scripted source, and the client's one retry
// when the store refuses a token, against the fake server.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "src/s3/client.hpp"
#include "src/s3/credentials/chain.hpp"
#include "src/s3/credentials/endpoint_fetch.hpp"
#include "src/s3/credentials/provider.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/s3_client_fixture.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Hands out "AK<n>" keys valid for `lifetime`, after `delay`; fails while `failing`.
class ScriptedSource final : public CredentialsSource {
 public:
  explicit ScriptedSource(Clock::duration lifetime, std::chrono::milliseconds delay = 0ms)
      : lifetime_(lifetime), delay_(delay) {}
  std::string_view name() const override { return "scripted source"; }
  // Waits first and counts afterwards, so keys are numbered in the order the fetches finish, and a
  // failed fetch uses up a number too. The wait is a timer on the caller's executor: it blocks no
  // thread, which lets other requests arrive meanwhile. The lifetime runs from the end of the
  // fetch, not from its start.
  asio::awaitable<Result<TimedCredentials>> fetch() override {
    if (delay_ > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const int n = ++*fetches;
    if (failing->load()) co_return plain_error("endpoint down");
    co_return TimedCredentials{Credentials{fmt::format("AK{}", n), SecretString("secret"),
                                           SecretString(fmt::format("token{}", n)), "scripted"},
                               Clock::now() + lifetime_};
  }
  // Shared, because the tests move the source into a provider and keep a copy of these pointers to
  // count fetches or switch failures on. Atomic, because a fetch may run on a pool thread while
  // the test reads them.
  std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);

 private:
  Clock::duration lifetime_;
  std::chrono::milliseconds delay_;
};

// Gives the error text in place of a key, so a failed comparison shows why there were no keys.
std::string key_of(const Result<SharedCredentials>& c) { return c ? (*c)->access_key_id : c.error().to_string(); }

TEST(CredentialsProvider, ManyFirstRequestsShareOneFetch) {
  // The 50 ms delay keeps the first fetch open while the other requests arrive on four threads. A
  // request that began a fetch of its own would raise the count and could come back with AK2.
  auto source = std::make_unique<ScriptedSource>(1h, 50ms);
  auto fetches = source->fetches;
  auto provider = CredentialsProvider::renewing(std::move(source));
  asio::thread_pool pool(4);
  std::vector<std::future<Result<SharedCredentials>>> asks;
  for (int i = 0; i < 32; ++i) asks.push_back(asio::co_spawn(pool, provider->current(), asio::use_future));
  for (auto& a : asks) EXPECT_EQ(key_of(a.get()), "AK1");
  EXPECT_EQ(fetches->load(), 1);
  pool.join();
}

TEST(CredentialsProvider, RenewsInTheBackgroundInsideTheMarginWithoutHoldingRequests) {
  // 2 s of life: renewed after 1 s.
  auto source = std::make_unique<ScriptedSource>(2s, 300ms);
  auto fetches = source->fetches;
  auto provider = CredentialsProvider::renewing(std::move(source));
  EXPECT_EQ(key_of(test::run_awaitable(provider->current())), "AK1");
  // At 1.1 s AK1 is past the half of its life where renewal falls due, yet has about 0.9 s left
  // and may still be handed out.
  std::this_thread::sleep_for(1100ms);
  // The renewal takes 300 ms; meanwhile requests go on with the current keys at once.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(key_of(test::run_awaitable(provider->current())), "AK1");
  // The bound is below the 300 ms of one fetch, so a single request that waited for the renewal
  // would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // Long enough for the renewal to end, and at about 1.6 s still before AK1 expires, so AK2 must
  // come from the background renewal and not from keys running out.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(key_of(test::run_awaitable(provider->current())), "AK2");
  EXPECT_EQ(fetches->load(), 2);
}

TEST(CredentialsProvider, ARefusedTokenIsRenewedOnceForAllWhoSawIt) {
  auto source = std::make_unique<ScriptedSource>(1h, 50ms);
  auto fetches = source->fetches;
  auto provider = CredentialsProvider::renewing(std::move(source));
  auto first = test::run_awaitable(provider->current());
  ASSERT_TRUE(first);
  asio::thread_pool pool(4);
  std::vector<std::future<void>> refusals;
  // Each caller hands in the keys it was refused with, which lets the provider tell a first
  // refusal from one whose keys are already replaced. Whether a caller arrives during the fetch or
  // after it, the total stays at two: the first keys and one renewal.
  for (int i = 0; i < 16; ++i) refusals.push_back(asio::co_spawn(pool, provider->renew_rejected(*first), asio::use_future));
  for (auto& r : refusals) r.get();
  EXPECT_EQ(fetches->load(), 2);
  EXPECT_EQ(key_of(test::run_awaitable(provider->current())), "AK2");
  // A refusal of keys already replaced asks nothing more.
  asio::co_spawn(pool, provider->renew_rejected(*first), asio::use_future).get();
  EXPECT_EQ(fetches->load(), 2);
  pool.join();
}

TEST(CredentialsProvider, ExpiredKeysWhoseRenewalFailsNameTheSourceAndItsFailure) {
  // One second of life gives a margin of half a second, so 0.6 s falls inside it and 1.2 s past
  // the expiry.
  auto source = std::make_unique<ScriptedSource>(1s);
  auto failing = source->failing;
  auto provider = CredentialsProvider::renewing(std::move(source));
  // This fetch has to succeed before failures are switched on, or there would be no keys to
  // expire.
  ASSERT_TRUE(test::run_awaitable(provider->current()));
  failing->store(true);
  std::this_thread::sleep_for(600ms);  // inside the margin: the renewal fails, the keys still serve
  EXPECT_EQ(key_of(test::run_awaitable(provider->current())), "AK1");
  // Now nothing valid is left to fall back on, so the failed renewal that was hidden a moment ago
  // reaches the caller.
  std::this_thread::sleep_for(600ms);
  auto late = test::run_awaitable(provider->current());
  ASSERT_FALSE(late);
  const std::string text = late.error().to_string();
  EXPECT_TRUE(text.starts_with("The credentials from the scripted source expired at ")) << text;
  EXPECT_NE(text.find("their renewal failed: endpoint down"), std::string::npos) << text;
}

TEST(CredentialsProvider, MarginIsFiveMinutesOrHalfAShortLife) {
  // The smaller of five minutes and half the life; at ten minutes the two meet. Without the half,
  // keys that live for less than five minutes would be due for renewal the moment they arrive.
  EXPECT_EQ(renewal_margin(1h), 5min);
  EXPECT_EQ(renewal_margin(10min), 5min);
  EXPECT_EQ(renewal_margin(4s), 2s);
}

// ExpiredToken (and its two kin) earn fresh keys and one more attempt, signed with them.
TEST(CredentialsProvider, TheClientRetriesARefusedTokenOnceWithFreshKeys) {
  for (const char* code : {"ExpiredToken", "InvalidToken", "TokenRefreshRequired"}) {
    SCOPED_TRACE(code);
    test::FakeStoreServer server;
    // Exactly two refusals are queued. A third attempt would find none left and could succeed,
    // which the checks on the result and the request count would both show.
    server.push({400, {}, test::error_xml(code, "The provided token has expired.")});
    server.push({400, {}, test::error_xml(code, "The provided token has expired.")});
    auto source = std::make_unique<ScriptedSource>(1h);
    auto fetches = source->fetches;
    auto client = Client::create(CredentialsProvider::renewing(std::move(source)), std::string("us-east-1"),
                                 server.endpoint(), nullptr);
    ASSERT_TRUE(client);
    auto r = test::run_awaitable((*client)->delete_object("b", "k"));
    // Two refusals: the second is final, there is no third attempt.
    ASSERT_FALSE(r);
    ASSERT_EQ(server.request_count(), 2u);
    // One fetch for the first attempt and one for the renewal; the second refusal must not start
    // another.
    EXPECT_EQ(fetches->load(), 2);
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header("x-amz-security-token"), "token1");
    EXPECT_EQ(requests[1].header("x-amz-security-token"), "token2");
    // The new token header alone would not prove a new signature, so the key id inside
    // Authorization is checked as well.
    EXPECT_NE(requests[1].header("Authorization")->find("Credential=AK2/"), std::string::npos);
    // The next request has the fresh keys from the start and passes.
    EXPECT_TRUE(test::run_awaitable((*client)->delete_object("b", "k")));
    // Still two: AK2 stays in use although it was refused once.
    EXPECT_EQ(fetches->load(), 2);
  }
}

TEST(CredentialsProvider, FixedKeysAreNotRetriedOnARefusedToken) {
  test::FakeStoreServer server;
  // Fixed keys have no source to renew from, so a second attempt would only send the same token
  // again.
  server.push({400, {}, test::error_xml("ExpiredToken", "expired")});
  auto client = Client::create(test::fake_credentials(), std::string("us-east-1"), server.endpoint(), nullptr);
  ASSERT_TRUE(client);
  EXPECT_FALSE(test::run_awaitable((*client)->delete_object("b", "k")));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CredentialsChain, KeepsTheFirstSourceThatGaveKeysForItsRenewals) {
  // Switches off the EC2 metadata lookup, so the outcome does not depend on the machine the test
  // runs on.
  std::map<std::string, std::string, std::less<>> vars = {{"AWS_EC2_METADATA_DISABLED", "true"}};
  // Holds vars by reference, so variables set later are seen through the same function; vars must
  // therefore outlive the chain.
  Environment env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto transport = make_endpoint_transport(1s);
  ASSERT_TRUE(transport);
  CredentialsChain chain = standard_chain(env, *transport, {});
  auto none = test::run_awaitable(chain.fetch());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().starts_with("No source gave credentials (environment: ")) << none.error().to_string();
  EXPECT_EQ(chain.name(), "credential chain");
  // The chain was built before these were set, so the next fetch succeeds only if the environment
  // is read at fetch time and the earlier failure was not kept.
  vars["AWS_ACCESS_KEY_ID"] = "AKENV";
  vars["AWS_SECRET_ACCESS_KEY"] = "secret";
  auto found = test::run_awaitable(chain.fetch());
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->credentials.access_key_id, "AKENV");
  // No session token variable was set, so the token must be absent rather than an empty string.
  EXPECT_FALSE(found->credentials.session_token);
  // The name changes from the chain's own to that of the source that gave keys, which is how the
  // choice shows here.
  EXPECT_EQ(chain.name(), "environment");
}

}  // namespace
}  // namespace kb::s3
