#pragma once
// The adaptive send rate of one client: unlimited while the store keeps up;
// once it throttles, attempts go out at a rate that falls with each further
// throttling and climbs back with each success, until it is unlimited again.

#include <chrono>
#include <mutex>
#include <optional>

#include "src/s3/token_bucket.hpp"

namespace kb::s3 {

struct SendRateSettings {
  // The first throttling sets the rate to 0.7 of what the client sent in
  // the last second, each further one (at most once a second, so one burst
  // of answers counts once) to 0.7 of that, down to 2 a second: a storm of
  // throttling brings 70 requests a second down to 2 in about 10 s.
  double decrease = 0.7;
  std::chrono::milliseconds decrease_interval{1000};
  double floor_per_second = 2;
  // Each success while limited raises the rate by a fifth; from 2 a second
  // that passes 1000 a second, where limiting ends, in about 3 s of
  // successes.
  double increase = 1.2;
  double unlimited_from = 1000;
  // Off: never limited (a test of one request's retries alone).
  bool enabled = true;
};

class SendRate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendRate(const SendRateSettings& settings, Clock::time_point now = Clock::now());

  // Takes the slot of one attempt and gives zero, or gives how long to wait
  // before asking again.
  std::chrono::milliseconds acquire(Clock::time_point now);
  // The store answered an attempt with throttling, or with success.
  void throttled(Clock::time_point now);
  void succeeded(Clock::time_point now);

  // Attempts a second; none while unlimited.
  std::optional<double> limit() const;

 private:
  // Attempts sent in the last whole second or in this one, whichever is more.
  double sent_per_second(Clock::time_point now);

  const SendRateSettings settings_;
  mutable std::mutex mutex_;
  bool limited_ = false;
  double rate_ = 0;
  TokenBucket slots_;
  Clock::time_point last_decrease_{};
  Clock::time_point window_start_;
  double sent_this_window_ = 0;
  double sent_last_window_ = 0;
};

}  // namespace kb::s3
