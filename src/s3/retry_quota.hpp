#pragma once
// The client-wide quota that every retry draws from and every success
// refills: a store in trouble gets fewer requests from a client, not more.

#include <chrono>
#include <mutex>

#include "src/s3/error.hpp"
#include "src/s3/token_bucket.hpp"

namespace kb::s3 {

struct RetryQuotaSettings {
  // 500 tokens at 5 a retry let 100 retries go at once, enough for a burst
  // of failures among 64 requests in flight; a time-out costs twice, as it
  // held a connection for long.
  double capacity = 500;
  double retry_cost = 5;
  double timeout_cost = 10;
  // A first attempt that succeeds adds one token; a retry that succeeds
  // gives back what it drew.
  double success_refill = 1;
  // Refill with time, so a quota spent by a store that fails everything lets
  // 10 retries a second through (they wait, they do not fail) and a store
  // that is back is retried at once.
  double refill_per_second = 50;
  // Off: retries draw nothing (a test of one request's retries alone).
  bool enabled = true;
};

class RetryQuota {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RetryQuota(const RetryQuotaSettings& settings, Clock::time_point now = Clock::now());

  // What a retry after `failure` draws.
  double cost_of(const OperationError& failure) const;
  // Draws `cost` for one retry and gives zero, or draws nothing and gives how
  // long to wait before asking again.
  std::chrono::milliseconds draw(double cost, Clock::time_point now);
  // A request succeeded; `last_draw` is what its last retry drew (0 when it
  // succeeded at once).
  void succeeded(double last_draw, Clock::time_point now);

  double tokens(Clock::time_point now);

 private:
  const RetryQuotaSettings settings_;
  std::mutex mutex_;
  TokenBucket bucket_;
};

}  // namespace kb::s3
