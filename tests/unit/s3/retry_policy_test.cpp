/*
 * Checks when a failed request is tried again and how long the wait is. RetryPolicy::next_delay
 * takes the error, the attempt number, the bytes moved and the time left, and gives a wait or
 * nothing. Failures that waiting can mend may use all allowed attempts, others fewer or just one.
 * The random number is passed in, so each wait can be computed exactly.
 */
#include "src/s3/retry_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "src/s3/error_codes.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;

// An empty code gives an empty body, which leaves the status alone to decide.
OperationError answer(long status, std::string_view code) {
  const std::string body =
      code.empty() ? "" : fmt::format("<Error><Code>{}</Code><Message>m</Message></Error>", code);
  return service_error("PutObject", "b", "k", RawResponse{status, {}, body});
}

// The flag separates a connection that failed, which is worth waiting out, from a transfer that
// broke off, which gets a few attempts only.
OperationError transport(bool connection_failure) {
  OperationError e = local_error("GetObject", "b", "k", ErrorKind::Transport, "failed");
  e.connection_failure = connection_failure;
  return e;
}

// The attempt is the number of the one that just failed, counted from 1. The defaults move no
// bytes and leave a minute, so that only the error and the attempt count can stop a retry.
bool retried(const RetryPolicy& p, const OperationError& e, int attempt, std::uint64_t moved = 0,
             std::chrono::milliseconds remaining = 60s) {
  // The largest random number gives the longest wait of the attempt.
  return p.next_delay(e, RetryState{attempt, moved, remaining}, ~std::uint64_t{0}).has_value();
}

TEST(RetryPolicy, WaitsOutWhatTimeMendsAndCountsAttemptsForTheRest) {
  struct Case {
    std::string_view name;
    OperationError error;
    int attempts;  // attempts in all with time to spare; 0: every allowed attempt
  };
  const Case cases[] = {
      {"connection refused or reset", transport(true), 0},
      {"timeout", local_error("GetObject", "b", "k", ErrorKind::Timeout, "idle"), 0},
      {"500", answer(500, ""), 0},
      {"502", answer(502, ""), 0},
      {"503", answer(503, ""), 0},
      {"504", answer(504, ""), 0},
      {"SlowDown", answer(503, "SlowDown"), 0},
      {"InternalError", answer(500, "InternalError"), 0},
      {"RequestTimeout on a 400", answer(400, "RequestTimeout"), 0},
      {"throttling code on a 400", answer(400, "Throttling"), 0},
      {"body cut short", transport(false), 3},
      {"invalid request", local_error("GetObject", "b", "k", ErrorKind::InvalidRequest, "bad"), 1},
      {"501", answer(501, ""), 1},
      {"NoSuchKey", answer(404, "NoSuchKey"), 1},
      {"NoSuchBucket", answer(404, "NoSuchBucket"), 1},
      {"AccessDenied", answer(403, "AccessDenied"), 1},
      {"BucketAlreadyExists", answer(409, "BucketAlreadyExists"), 1},
      {"BucketNotEmpty", answer(409, "BucketNotEmpty"), 1},
      {"unknown 4xx code", answer(400, "NewFancyError"), 1},
      {"bare 404", answer(404, ""), 1},
  };
  const RetryPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int allowed = c.attempts == 0 ? policy.max_attempts : c.attempts;
    // With 3 attempts in all, the failures of attempts 1 and 2 are followed by another and that of
    // attempt 3 is not. With 1 the loop does not run and only the refusal is checked.
    for (int attempt = 1; attempt < allowed; ++attempt) ASSERT_TRUE(retried(policy, c.error, attempt)) << attempt;
    EXPECT_FALSE(retried(policy, c.error, allowed));
    // waiting_helps has to agree with the table: it holds for just those errors that may use all
    // attempts.
    EXPECT_EQ(waiting_helps(c.error), c.attempts == 0);
  }
}

TEST(RetryPolicy, StopsAtTheDeadlineAndAtTheByteBudget) {
  RetryPolicy p;
  p.base = 100ms;
  const OperationError refused = transport(true);
  const OperationError slow_down = answer(503, "SlowDown");
  p.cap = 2000ms;
  p.last_attempt_room = 100ms;
  const auto longest = ~std::uint64_t{0};
  for (const OperationError* e : {&refused, &slow_down}) {
    // A wait ends early enough for one last attempt, and no later.
    EXPECT_EQ(p.next_delay(*e, RetryState{8, 0, 60s}, longest), 1999ms);
    // The room for the last attempt is taken off the time left: 1500 ms less 100 ms allows a wait
    // of 1400 ms, although the cap would allow 1999.
    EXPECT_EQ(p.next_delay(*e, RetryState{8, 0, 1500ms}, longest), 1400ms);
    EXPECT_EQ(p.next_delay(*e, RetryState{8, 0, 101ms}, longest), 1ms);
    // With exactly the reserved 100 ms left there is no time to wait at all, so the retry is
    // refused; one millisecond more, as above, is enough.
    EXPECT_FALSE(retried(p, *e, 8, 0, 100ms));
    EXPECT_FALSE(retried(p, *e, 1, 0, 0ms));
    EXPECT_FALSE(retried(p, *e, 1, 0, -5ms));
    // A failed attempt that moved a large body is not repeated.
    EXPECT_TRUE(retried(p, *e, 1, p.max_retried_bytes));
    // The byte limit is inclusive: moving exactly max_retried_bytes still allows a retry, one byte
    // more does not.
    EXPECT_FALSE(retried(p, *e, 1, p.max_retried_bytes + 1));
  }
  RetryPolicy off;
  // One attempt in all turns retrying off, even for errors that waiting would mend.
  off.max_attempts = 1;
  EXPECT_FALSE(retried(off, slow_down, 1));
  EXPECT_FALSE(retried(off, transport(false), 1));
}

TEST(RetryPolicy, DelayIsFullJitterUnderACappedDoubling) {
  RetryPolicy p;
  p.base = 100ms;
  p.cap = 1000ms;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    int attempt;
    std::uint64_t random;
    std::chrono::milliseconds want;
  };
  // The ceiling is the base doubled per attempt, at most the cap, and the random number picks a
  // point from 0 up to just below it. Attempt 3 has 400 ms, so half the random range gives 199;
  // attempt 5 would have 1600 but is capped at 1000, giving at most 999. Attempts 60 and 1000 make
  // sure the doubling does not overflow.
  const Case cases[] = {
      {1, 0, 0ms},           {1, kMax, 99ms},       {1, kMax / 2, 49ms},  {2, kMax, 199ms},
      {3, kMax / 2, 199ms},  {4, kMax, 799ms},      {5, kMax, 999ms},     {60, kMax, 999ms},
      {1000, kMax / 4, 249ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("attempt {} random {}", c.attempt, c.random));
    EXPECT_EQ(p.delay(c.attempt, c.random), c.want);
  }
}

}  // namespace
}  // namespace kb::s3
