#pragma once
// When to retry a failed request and how long to wait first.

#include <chrono>
#include <cstdint>

#include "src/s3/error.hpp"

namespace kb::s3 {

struct RetryPolicy {
  // Three attempts in total and a 20 s cap follow the usual SDK defaults; a
  // 100 ms base keeps a plug-in on a local store responsive under a short 503 burst.
  int max_attempts = 3;
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{20'000};

  // `attempt` is the 1-based attempt that just failed.
  bool should_retry(const S3Error& error, int attempt) const;
  // Full jitter: a fraction random/2^64 of min(cap, base * 2^(attempt-1)).
  std::chrono::milliseconds delay(int attempt, std::uint64_t random) const;
};

}  // namespace kb::s3
