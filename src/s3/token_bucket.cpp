#include "src/s3/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace kb::s3 {

TokenBucket::TokenBucket(double capacity, double refill_per_second, Clock::time_point now)
    : capacity_(std::max(0.0, capacity)),
      refill_per_second_(std::max(0.0, refill_per_second)),
      tokens_(capacity_),
      last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // A clock read before `last_` (another thread's older reading) adds nothing.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + seconds * refill_per_second_);
  last_ = now;
}

std::chrono::milliseconds TokenBucket::take(double n, Clock::time_point now) {
  refill(now);
  if (tokens_ >= n) {
    tokens_ -= n;
    return std::chrono::milliseconds(0);
  }
  // Without refill (or asking more than fits) no wait brings the tokens: a
  // day stands for "not within any deadline".
  constexpr double kNever = 24.0 * 3600 * 1000;
  const double ms = refill_per_second_ > 0 && n <= capacity_
                        ? std::min(kNever, (n - tokens_) * 1000.0 / refill_per_second_)
                        : kNever;
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(std::ceil(ms))));
}

void TokenBucket::give(double n, Clock::time_point now) {
  refill(now);
  tokens_ = std::min(capacity_, tokens_ + std::max(0.0, n));
}

void TokenBucket::reshape(double capacity, double refill_per_second, Clock::time_point now) {
  refill(now);
  capacity_ = std::max(0.0, capacity);
  refill_per_second_ = std::max(0.0, refill_per_second);
  tokens_ = std::min(tokens_, capacity_);
}

double TokenBucket::tokens(Clock::time_point now) {
  refill(now);
  return tokens_;
}

}  // namespace kb::s3
