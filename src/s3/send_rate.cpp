/*
 * Limits how often attempts start, based on how the store answers. Attempts are counted in windows
 * of about a second; throttling turns that count into a rate for the token bucket, and successes
 * raise the rate until the limit is lifted. The mutex guards all of this changing state.
 */
#include "src/s3/send_rate.hpp"

#include <algorithm>

namespace kb::s3 {
namespace {

// A quarter second of attempts may go at once: a burst, not a flood.
double burst_of(double rate) { return std::max(1.0, rate / 4); }

}  // namespace

// The bucket's initial shape is a placeholder: acquire ignores it until throttled has reshaped it.
SendRate::SendRate(const SendRateSettings& settings, Clock::time_point now)
    : settings_(settings), slots_(1, 0, now), window_start_(now) {}

double SendRate::sent_per_second(Clock::time_point now) {
  using std::chrono::seconds;
  if (now - window_start_ >= seconds(1)) {
    // A window begun two seconds ago or more is too old to count as the last second. The caller
    // must hold the mutex.
    sent_last_window_ = now - window_start_ < seconds(2) ? sent_this_window_ : 0;
    sent_this_window_ = 0;
    window_start_ = now;
  }
  return std::max(sent_last_window_, sent_this_window_);
}

std::chrono::milliseconds SendRate::acquire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (limited_) {
    const auto wait = slots_.take(1, now);
    if (wait.count() > 0) return wait;
  }
  (void)sent_per_second(now);
  sent_this_window_ += 1;
  return std::chrono::milliseconds(0);
}

void SendRate::throttled(Clock::time_point now) {
  if (!settings_.enabled) return;
  std::lock_guard lock(mutex_);
  if (limited_ && now - last_decrease_ < settings_.decrease_interval) return;
  const double sent = sent_per_second(now);
  // Starting from the lower figure makes the cut bite: with a limit of 100 but only 40 sent, the
  // new rate is 28, not 70.
  const double from = limited_ ? std::min(rate_, sent) : sent;
  rate_ = std::max(settings_.floor_per_second, from * settings_.decrease);
  limited_ = true;
  last_decrease_ = now;
  slots_.reshape(burst_of(rate_), rate_, now);
}

void SendRate::succeeded(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!limited_) return;
  rate_ *= settings_.increase;
  if (rate_ >= settings_.unlimited_from) {
    limited_ = false;
    return;
  }
  slots_.reshape(burst_of(rate_), rate_, now);
}

std::optional<double> SendRate::limit() const {
  std::lock_guard lock(mutex_);
  if (!limited_) return std::nullopt;
  return rate_;
}

}  // namespace kb::s3
