#include "src/s3/retry_policy.hpp"

#include <algorithm>

#include "src/s3/error_codes.hpp"

namespace kb::s3 {

bool RetryPolicy::should_retry(const S3Error& error, int attempt) const {
  if (attempt >= max_attempts) return false;
  switch (error.kind) {
    case ErrorKind::Transport:
    case ErrorKind::Timeout: return true;
    case ErrorKind::InvalidRequest: return false;
    case ErrorKind::Service: return is_retryable(error.code, error.http_status);
  }
  return false;
}

std::chrono::milliseconds RetryPolicy::delay(int attempt, std::uint64_t random) const {
  const std::int64_t cap_ms = std::max<std::int64_t>(0, cap.count());
  std::int64_t ceiling = std::max<std::int64_t>(0, base.count());
  // Doubling stops at the cap, so no shift can overflow.
  for (int i = 1; i < attempt && ceiling < cap_ms; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap_ms);
  // 32 bits of randomness are ample for a delay; the ceiling is kept below
  // 2^32 ms so the product fits in 64 bits.
  const auto bounded = static_cast<std::uint64_t>(std::min<std::int64_t>(ceiling, 0xFFFFFFFFLL));
  const std::uint64_t scaled = (bounded * (random >> 32)) >> 32;
  return std::chrono::milliseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace kb::s3
