/*
 * Charges retries to one token bucket shared by concurrent requests and pays tokens back on
 * success, with the mutex guarding each use of the bucket.
 */
#include "src/s3/retry_quota.hpp"

namespace kb::s3 {

RetryQuota::RetryQuota(const RetryQuotaSettings& settings, Clock::time_point now)
    : settings_(settings), bucket_(settings.capacity, settings.refill_per_second, now) {}

double RetryQuota::cost_of(const OperationError& failure) const {
  if (!settings_.enabled) return 0;
  return failure.kind == ErrorKind::Timeout ? settings_.timeout_cost : settings_.retry_cost;
}

std::chrono::milliseconds RetryQuota::draw(double cost, Clock::time_point now) {
  // A zero cost, as cost_of gives when the quota is off, passes without touching the bucket.
  if (cost <= 0) return std::chrono::milliseconds(0);
  std::lock_guard lock(mutex_);
  return bucket_.take(cost, now);
}

void RetryQuota::succeeded(double last_draw, Clock::time_point now) {
  if (!settings_.enabled) return;
  std::lock_guard lock(mutex_);
  // A retry that drew 10 returns 10; a first attempt returns success_refill.
  bucket_.give(last_draw > 0 ? last_draw : settings_.success_refill, now);
}

double RetryQuota::tokens(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return bucket_.tokens(now);
}

}  // namespace kb::s3
