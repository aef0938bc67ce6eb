/*
 * Pins the two decisions of RetryPolicy: whether a failed attempt is followed by another, and how
 * long to wait first. Errors are built through the same local_error and service_error constructors
 * for every case, so the first test covers error classification together with the policy. Random
 * values are passed in, which makes the expected delays exact.
 */
#include "src/s3/retry_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "src/s3/error_codes.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;

S3Error answer(long status, std::string_view code) {
  const std::string body =
      code.empty() ? "" : fmt::format("<Error><Code>{}</Code><Message>m</Message></Error>", code);
  // With no code the body is empty, leaving the status as the only thing to classify by.
  return service_error("PutObject", "b", "k", RawResponse{status, {}, body});
}

TEST(S3RetryPolicy, RetriesOnlyTransientFailuresWithinTheAttemptBudget) {
  struct Case {
    std::string_view name;
    S3Error error;
    bool retried;
  };
  // Status alone does not settle it: 501 is final although other 5xx answers are retried, and a
  // 400 is retried when its code is RequestTimeout or Throttling.
  const Case cases[] = {
      {"transport", local_error("GetObject", "b", "k", ErrorKind::Transport, "reset"), true},
      {"timeout", local_error("GetObject", "b", "k", ErrorKind::Timeout, "idle"), true},
      {"invalid request", local_error("GetObject", "b", "k", ErrorKind::InvalidRequest, "bad"), false},
      {"500", answer(500, ""), true},
      {"502", answer(502, ""), true},
      {"503", answer(503, ""), true},
      {"504", answer(504, ""), true},
      {"501", answer(501, ""), false},
      {"SlowDown", answer(503, "SlowDown"), true},
      {"InternalError", answer(500, "InternalError"), true},
      {"ServiceUnavailable", answer(503, "ServiceUnavailable"), true},
      {"RequestTimeout on a 400", answer(400, "RequestTimeout"), true},
      {"throttling code on a 400", answer(400, "Throttling"), true},
      {"NoSuchKey", answer(404, "NoSuchKey"), false},
      {"NoSuchBucket", answer(404, "NoSuchBucket"), false},
      {"AccessDenied", answer(403, "AccessDenied"), false},
      {"BucketAlreadyExists", answer(409, "BucketAlreadyExists"), false},
      {"BucketNotEmpty", answer(409, "BucketNotEmpty"), false},
      {"unknown 4xx code", answer(400, "NewFancyError"), false},
      {"bare 404", answer(404, ""), false},
  };
  const RetryPolicy policy;  // three attempts in all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument counts attempts already made, from 1, so after the third even a
    // transient error is final.
    EXPECT_EQ(policy.should_retry(c.error, 1), c.retried);
    EXPECT_EQ(policy.should_retry(c.error, 2), c.retried);
    EXPECT_FALSE(policy.should_retry(c.error, 3));
  }
  RetryPolicy single;
  single.max_attempts = 1;
  EXPECT_FALSE(single.should_retry(answer(503, "SlowDown"), 1));
}

TEST(S3RetryPolicy, DelayIsFullJitterUnderACappedDoubling) {
  RetryPolicy p;
  p.base = 100ms;
  p.cap = 1000ms;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    int attempt;
    std::uint64_t random;
    std::chrono::milliseconds want;
  };
  // The ceiling is base doubled per earlier attempt, up to cap, and random picks a fraction of it,
  // rounded down. Attempt 3 has a ceiling of 400ms, so kMax / 2 gives 199ms; attempt 5 would reach
  // 1600ms but is held to 1000ms, so kMax gives 999ms. Attempts 60 and 1000 check that doubling
  // past 64 bits still lands on the cap.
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
