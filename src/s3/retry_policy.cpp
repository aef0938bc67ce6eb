/*
 * Decides whether a failed request gets another attempt and how long it waits first. The error is
 * sorted by kind, then next_delay checks it against the attempt, byte and time limits before
 * drawing a random wait. Nothing is stored here, so the same error, state and random number give
 * the same answer.
 */
#include "src/s3/retry_policy.hpp"

#include <algorithm>

#include "src/s3/error_codes.hpp"

namespace kb::s3 {

bool is_retryable(const OperationError& error) {
  switch (error.kind) {
    case ErrorKind::Timeout:
    case ErrorKind::Transport: return !error.permanent;
    case ErrorKind::InvalidRequest: return false;
    case ErrorKind::Service: return is_retryable(error.code, error.http_status);
  }
  return false;
}

bool waiting_helps(const OperationError& error) {
  switch (error.kind) {
    case ErrorKind::Timeout: return true;
    // A passing transport failure that is not a connection failure gets false, which puts it under
    // the smaller attempt limit in next_delay.
    case ErrorKind::Transport: return !error.permanent && error.connection_failure;
    case ErrorKind::InvalidRequest: return false;
    case ErrorKind::Service: return is_retryable(error.code, error.http_status);
  }
  return false;
}

bool is_throttling(const OperationError& error) {
  if (error.kind != ErrorKind::Service) return false;
  if (error.code.empty()) return error.http_status == 429 || error.http_status == 503;
  // A code outranks the status: an unknown code is not throttling, even with a 503.
  const auto known = lookup_error_code(error.code);
  return known && known->category == ErrorCategory::Throttling;
}

std::optional<std::chrono::milliseconds> RetryPolicy::next_delay(const OperationError& error,
                                                                 const RetryState& state,
                                                                 std::uint64_t random) const {
  if (!is_retryable(error)) return std::nullopt;
  if (state.attempt >= max_attempts) return std::nullopt;
  if (!waiting_helps(error) && state.attempt >= max_attempts_unless_waiting_helps) return std::nullopt;
  if (state.bytes_moved > max_retried_bytes) return std::nullopt;
  if (state.remaining <= last_attempt_room) return std::nullopt;
  // With 150 ms left and 100 ms of room, a drawn wait of 80 ms becomes 50 ms.
  return std::min(delay(state.attempt, random), state.remaining - last_attempt_room);
}

std::chrono::milliseconds RetryPolicy::delay(int attempt, std::uint64_t random) const {
  const std::int64_t cap_ms = std::max<std::int64_t>(0, cap.count());
  std::int64_t ceiling = std::max<std::int64_t>(0, base.count());
  // Doubling stops at the cap, so no shift can overflow.
  for (int i = 1; i < attempt && ceiling < cap_ms; ++i) ceiling *= 2;
  // With base 100 and cap 2000, attempt 5 gives 1600, while attempt 6 doubles to 3200 and is cut
  // to 2000.
  ceiling = std::min(ceiling, cap_ms);
  // 32 bits of randomness are ample for a delay; the ceiling is kept below
  // 2^32 ms so the product fits in 64 bits.
  const auto bounded = static_cast<std::uint64_t>(std::min<std::int64_t>(ceiling, 0xFFFFFFFFLL));
  // The upper half of random acts as a fraction below one: 0x80000000 turns 2000 into 1000.
  const std::uint64_t scaled = (bounded * (random >> 32)) >> 32;
  return std::chrono::milliseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace kb::s3
