#pragma once
// Tokens that refill at a steady rate up to a capacity: the shape of every
// client-wide bound on how often requests go out. Pure: the clock is passed in.

#include <chrono>

namespace kb::s3 {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full.
  TokenBucket(double capacity, double refill_per_second, Clock::time_point now);

  // Takes `n` tokens and gives zero, or takes nothing and gives how long the
  // refill alone needs to bring them (at least 1 ms). A caller that waits
  // asks again: others may take or give back tokens meanwhile.
  std::chrono::milliseconds take(double n, Clock::time_point now);
  // Gives back `n` tokens, never beyond the capacity.
  void give(double n, Clock::time_point now);
  // Changes capacity and refill from now on; tokens above the new capacity go.
  void reshape(double capacity, double refill_per_second, Clock::time_point now);

  double tokens(Clock::time_point now);
  double capacity() const { return capacity_; }

 private:
  void refill(Clock::time_point now);

  double capacity_;
  double refill_per_second_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace kb::s3
