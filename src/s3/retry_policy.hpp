#pragma once
// When to retry a failed request and how long to wait first: the one place
// that decides.

#include <chrono>
#include <cstdint>
#include <optional>

#include "src/s3/error.hpp"

namespace kb::s3 {

// What the failed attempts of one request have used so far.
struct RetryState {
  int attempt = 1;                    // the 1-based attempt that just failed
  std::uint64_t bytes_moved = 0;      // body bytes sent and received by the failed attempts, answered or not
  std::chrono::milliseconds remaining{0};  // until the request's deadline
};

struct RetryPolicy {
  // A failure that waiting mends (no connection, a reset, a time-out, a 5xx,
  // throttling) is retried until the request's deadline; any other failure
  // that another attempt may mend (a body cut short, a garbled answer) gets
  // `max_attempts_unless_waiting_helps` attempts in all. `max_attempts`
  // bounds every request, whatever its failures; 1 turns retrying off.
  int max_attempts = 64;
  int max_attempts_unless_waiting_helps = 3;

  // Capped exponential backoff with full jitter: a 100 ms base keeps a burst
  // of 503s short; a 2 s cap means a request notices a store that is back
  // within about a second on average, while 64 waiting requests still make
  // only some 60 attempts a second against a store that is away.
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{2'000};

  // A wait ends this long before the deadline at the latest, so a request
  // makes one last attempt rather than giving up a whole wait early; with
  // less time left than this it ends.
  std::chrono::milliseconds last_attempt_room{100};

  // Failed attempts of one request may move this many body bytes in all
  // before it stops retrying: a body cut after gigabytes is not fetched again.
  std::uint64_t max_retried_bytes = 64ull << 20;

  // Requests of one client that may wait for a retry at once; beyond it a
  // failure is final at once, so an outage piles up no work.
  int max_waiting_requests = 1024;

  // The wait before the next attempt, or nothing when `error` is final.
  std::optional<std::chrono::milliseconds> next_delay(const OperationError& error, const RetryState& state,
                                                      std::uint64_t random) const;
  // Full jitter: a fraction random/2^64 of min(cap, base * 2^(attempt-1)).
  std::chrono::milliseconds delay(int attempt, std::uint64_t random) const;
};

// Whether another attempt may mend the failure: a refused request and a
// permanent cause never; a service error when its code (or, without one, its
// status) names a passing condition.
bool is_retryable(const OperationError& error);

// Whether waiting can mend the failure, rather than only another attempt.
bool waiting_helps(const OperationError& error);

// Whether the store asked the client to send less: a throttling code, or a
// 429 or 503 without code.
bool is_throttling(const OperationError& error);

}  // namespace kb::s3
