// The client-wide bounds on what a client sends, as pure units on a made-up
// clock: the token bucket, the retry quota and the adaptive send rate.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "src/s3/error_codes.hpp"
#include "src/s3/retry_quota.hpp"
#include "src/s3/send_rate.hpp"
#include "src/s3/token_bucket.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0{};

TEST(TokenBucket, TakesWhatItHoldsAndOtherwiseSaysHowLongTheRefillNeeds) {
  struct Step {
    std::chrono::milliseconds at;
    double take;  // negative: give back
    std::chrono::milliseconds want;
  };
  struct Case {
    const char* name;
    double capacity, refill;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"full at start, then empty", 10, 10, {{0ms, 10, 0ms}, {0ms, 1, 100ms}, {0ms, 5, 500ms}}},
      {"refills with time", 10, 10, {{0ms, 10, 0ms}, {300ms, 3, 0ms}, {300ms, 1, 100ms}}},
      {"never beyond the capacity", 10, 10, {{0ms, 10, 0ms}, {60s, 10, 0ms}, {60s, 1, 100ms}}},
      {"what is given back is taken again", 10, 1, {{0ms, 10, 0ms}, {0ms, -4, 0ms}, {0ms, 4, 0ms}, {0ms, 1, 1000ms}}},
      {"more than the capacity never comes", 10, 10, {{0ms, 11, 24h}}},
      {"no refill never brings it", 10, 0, {{0ms, 10, 0ms}, {1h, 1, 24h}}},
      {"a wait is never shorter than 1 ms", 10, 1e6, {{0ms, 10, 0ms}, {0ms, 1, 1ms}}},
      {"an older clock reading adds nothing", 10, 10, {{1s, 10, 0ms}, {500ms, 1, 100ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.capacity, c.refill, t0);
    for (const auto& s : c.steps) {
      if (s.take < 0) {
        bucket.give(-s.take, t0 + s.at);
      } else {
        EXPECT_EQ(bucket.take(s.take, t0 + s.at), s.want) << "take " << s.take << " at " << s.at.count();
      }
    }
  }
}

OperationError answer(long status, std::string_view code) {
  return service_error("PutObject", "b", "k",
                       RawResponse{status, {}, fmt::format("<Error><Code>{}</Code></Error>", code)});
}

TEST(RetryQuota, RetriesDrawSuccessesRefillAndTimeRefillsWhatNoSuccessDoes) {
  RetryQuotaSettings settings;  // 500 tokens, 5 a retry, 10 after a time-out, 50 a second
  RetryQuota quota(settings, t0);
  const OperationError slow_down = answer(503, "SlowDown");
  const OperationError timed_out = local_error("PutObject", "b", "k", ErrorKind::Timeout, "late");
  EXPECT_EQ(quota.cost_of(slow_down), 5);
  EXPECT_EQ(quota.cost_of(timed_out), 10);

  // 100 retries go at once; the next waits for the refill, not for ever.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(quota.draw(5, t0), 0ms) << i;
  EXPECT_EQ(quota.draw(5, t0), 100ms);
  EXPECT_EQ(quota.draw(10, t0 + 100ms), 100ms);
  EXPECT_EQ(quota.draw(5, t0 + 100ms), 0ms);
  // Spent, the quota lets 10 retries a second through.
  int retries = 0;
  for (auto t = t0 + 100ms; t < t0 + 100ms + 10s; t += 10ms) retries += quota.draw(5, t) == 0ms;
  EXPECT_NEAR(retries, 100, 1);

  // A retry that succeeds gives back what it drew; a first attempt adds one.
  RetryQuota refilled(settings, t0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(refilled.draw(5, t0), 0ms) << i;
  refilled.succeeded(5, t0);
  EXPECT_EQ(refilled.draw(5, t0), 0ms);
  EXPECT_GT(refilled.draw(5, t0), 0ms);
  for (int i = 0; i < 5; ++i) refilled.succeeded(0, t0);
  EXPECT_EQ(refilled.draw(5, t0), 0ms);
  EXPECT_GT(refilled.draw(5, t0), 0ms);

  RetryQuotaSettings off;
  off.enabled = false;
  RetryQuota unbounded(off, t0);
  EXPECT_EQ(unbounded.cost_of(slow_down), 0);
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(unbounded.draw(unbounded.cost_of(slow_down), t0), 0ms);
}

TEST(SendRate, ThrottlingLowersTheRateOnceABurstAndSuccessesLiftIt) {
  SendRate rate(SendRateSettings{}, t0);
  // Unlimited while nothing is throttled.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rate.acquire(t0), 0ms);
  EXPECT_FALSE(rate.limit());

  // A burst of throttling answers counts once: 0.7 of the 100 sent this second.
  for (int i = 0; i < 64; ++i) rate.throttled(t0 + 10ms);
  ASSERT_TRUE(rate.limit());
  EXPECT_DOUBLE_EQ(*rate.limit(), 70);
  // Then one per 1/70 s; a quiet quarter second saves a burst of 17.
  EXPECT_EQ(rate.acquire(t0 + 10ms), 0ms);
  EXPECT_EQ(rate.acquire(t0 + 10ms), 15ms);
  for (int i = 0; i < 17; ++i) ASSERT_EQ(rate.acquire(t0 + 510ms), 0ms) << i;
  EXPECT_EQ(rate.acquire(t0 + 510ms), 8ms);

  // A second later it falls again: from the limit, or from what was sent
  // when that is less; never below the floor.
  rate.throttled(t0 + 1010ms);
  EXPECT_DOUBLE_EQ(*rate.limit(), 0.7 * 70);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rate.acquire(t0 + 1500ms + i * 100ms), 0ms);
  rate.throttled(t0 + 2010ms);
  EXPECT_DOUBLE_EQ(*rate.limit(), 0.7 * 5);
  for (int s = 3; s < 20; ++s) rate.throttled(t0 + std::chrono::seconds(s));
  EXPECT_DOUBLE_EQ(*rate.limit(), 2);

  // Successes lift it by a fifth each, until limiting ends.
  rate.succeeded(t0 + 20s);
  EXPECT_DOUBLE_EQ(*rate.limit(), 2.4);
  int successes = 1;
  while (rate.limit() && successes < 1000) {
    rate.succeeded(t0 + 20s);
    ++successes;
  }
  EXPECT_FALSE(rate.limit());
  EXPECT_EQ(successes, 35) << "2 * 1.2^34 passes 1000";

  SendRateSettings off;
  off.enabled = false;
  SendRate never(off, t0);
  never.throttled(t0);
  EXPECT_FALSE(never.limit());
  EXPECT_EQ(never.acquire(t0), 0ms);
}

// 64 requests in flight against a store 10 ms away, each sending again as
// soon as it is answered, as an import of many files does: the store
// throttles everything for 30 s, then takes everything. Attempts a second,
// by second.
std::map<int, int> sent_per_second_through_a_storm() {
  SendRate rate(SendRateSettings{}, t0);
  enum Event { Ask, Answer };
  std::multimap<Clock::time_point, Event> due;  // what each request does next, and when
  for (int r = 0; r < 64; ++r) due.emplace(t0, Ask);
  std::map<int, int> sent;
  while (!due.empty() && due.begin()->first < t0 + 40s) {
    const auto [at, event] = *due.begin();
    due.erase(due.begin());
    if (event == Answer) {
      if (at < t0 + 30s) {
        rate.throttled(at);
      } else {
        rate.succeeded(at);
      }
      due.emplace(at, Ask);
      continue;
    }
    const auto wait = rate.acquire(at);
    if (wait > 0ms) {
      due.emplace(at + wait, Ask);
      continue;
    }
    ++sent[static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(at - t0).count())];
    due.emplace(at + 10ms, Answer);
  }
  return sent;
}

TEST(SendRate, AStoreThatThrottlesSeesTheRateFallAndAStoreThatIsBackSeesItRecoverWithinSeconds) {
  auto sent = sent_per_second_through_a_storm();
  RecordProperty("attempts in second 0, 10, 29, 33", fmt::format("{} {} {} {}", sent[0], sent[10], sent[29], sent[33]));
  EXPECT_GT(sent[0], 64) << "unlimited until the store throttles";
  for (int s = 20; s < 30; ++s) EXPECT_LE(sent[s], 3) << "second " << s;
  for (int s = 5; s < 30; ++s) EXPECT_LE(sent[s], sent[s - 1] + 1) << "second " << s;
  // Back to the pace of 64 requests 10 ms away (6400 a second) within 5 s.
  for (int s = 35; s < 40; ++s) EXPECT_GT(sent[s], 6000) << "second " << s;
}

}  // namespace
}  // namespace kb::s3
