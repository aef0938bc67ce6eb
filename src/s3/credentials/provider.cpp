/*
 * Hands out shared, immutable credentials and renews them through a source, one renewal at a time.
 * at_hand answers without waiting and starts a background renewal once the margin before expiry is
 * reached; current falls back to waiting when nothing usable is held; renew_rejected forces a
 * renewal after a refusal. They meet in State: whoever sets renewing under the mutex must then
 * call start_renewal, and renew clears the flag and wakes the waiters.
 */
#include "src/s3/credentials/provider.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/log/log.hpp"

namespace kb::s3 {
namespace {

using Clock = std::chrono::system_clock;

// After a failed renewal, the next try waits this long: an endpoint that is
// down is not asked by every request.
constexpr std::chrono::seconds kRetryPause{5};

}  // namespace

// Shared with the renewal coroutine, which holds its own reference and so may outlive the
// provider. The mutex guards the fields that change; source is fetched from without it, which the
// renewing flag makes possible.
struct CredentialsProvider::State {
  std::mutex mutex;
  std::unique_ptr<CredentialsSource> source;  // used by one renewal at a time
  SharedCredentials credentials;
  std::optional<Clock::time_point> expiration;
  std::optional<Clock::time_point> renew_at;
  std::string last_failure;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
  bool renewing = false;
  std::vector<std::move_only_function<void()>> waiters;
};

namespace {

using State = CredentialsProvider::State;

// The caller holds the mutex. Credentials without an expiration stay usable for good.
bool usable(const State& s, Clock::time_point now) {
  return s.credentials && (!s.expiration || now < *s.expiration);
}

// The caller holds the mutex. The pause is measured on the steady clock, so a change of the system
// time neither stretches nor skips it.
bool may_try_again(const State& s) {
  return !s.failed_at || std::chrono::steady_clock::now() - *s.failed_at >= kRetryPause;
}

asio::awaitable<void> renew(std::shared_ptr<State> s) {
  // Runs without the lock, so requests can go on taking the current keys meanwhile.
  auto fetched = co_await s->source->fetch();
  std::vector<std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(s->mutex);
    const auto now = Clock::now();
    if (fetched) {
      s->credentials = std::make_shared<const Credentials>(std::move(fetched->credentials));
      s->expiration = fetched->expiration;
      s->renew_at.reset();
      // Keys that live 60 more minutes get a margin of 5 and are renewed from minute 55. Without
      // an expiration renew_at stays empty and no background renewal starts.
      if (s->expiration) s->renew_at = *s->expiration - renewal_margin(*s->expiration - now);
      s->last_failure.clear();
      s->failed_at.reset();
      KB_DEBUG(log::client(), "Credentials from the {} (access key {}){}", s->source->name(),
               s->credentials->access_key_id,
               s->expiration ? fmt::format(", valid until {:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(*s->expiration))
                             : std::string());
    } else {
      // The old credentials and their expiration stay, so keys that have not expired keep serving
      // after a failed renewal.
      s->last_failure = fetched.error().to_string();
      s->failed_at = std::chrono::steady_clock::now();
      KB_WARN(log::client(), "{} credentials from the {} failed: {}", s->credentials ? "Renewing" : "Getting",
              s->source->name(), s->last_failure);
    }
    // The flag is cleared and the waiters are taken under one lock: a waiter either gets into this
    // batch or sees that no renewal runs.
    s->renewing = false;
    waiters.swap(s->waiters);
  }
  // Outside the lock; each wake only posts its handler to that handler's own executor, so no
  // waiter runs inside this loop.
  for (auto& wake : waiters) wake();
}

void start_renewal(const std::shared_ptr<State>& s, const asio::any_io_executor& renewals) {
  asio::co_spawn(renewals, renew(s), asio::detached);
}

// Completes once no renewal runs (at once when none does).
template <class Token>
auto async_wait_renewal(State& s, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&s](auto handler) {
        // Tracked work keeps the waiter's executor from running out of work and stopping while its
        // handler sits in the list.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto wake = [h = std::move(handler), work]() mutable { asio::post(work, std::move(h)); };
        // The flag is tested and the waiter added under the same lock, or a renewal ending in
        // between would leave the waiter asleep.
        std::unique_lock lock(s.mutex);
        if (!s.renewing) {
          lock.unlock();
          wake();
          return;
        }
        s.waiters.emplace_back(std::move(wake));
      },
      token);
}

// The caller holds the mutex and has found the state not usable. Credentials that are present must
// then have expired, so expiration is set and may be dereferenced.
std::string unusable_text(const State& s) {
  if (!s.credentials) {
    return s.last_failure.empty() ? std::string("No credentials yet") : s.last_failure;
  }
  return fmt::format("The credentials from the {} expired at {:%FT%TZ}; their renewal failed: {}", s.source->name(),
                     std::chrono::floor<std::chrono::seconds>(*s.expiration), s.last_failure);
}

}  // namespace

// Half of a short lifetime, so new keys are not due at once: 8 minutes give 4, while 10 or more
// give 5.
Clock::duration renewal_margin(Clock::duration lifetime) {
  const Clock::duration sdk_margin = std::chrono::minutes(5);
  return lifetime >= 2 * sdk_margin ? sdk_margin : lifetime / 2;
}

// Leaves state_ null, which is how the other methods tell fixed keys from renewed ones.
std::shared_ptr<CredentialsProvider> CredentialsProvider::fixed(Credentials credentials) {
  std::shared_ptr<CredentialsProvider> p(new CredentialsProvider());
  p->fixed_ = std::make_shared<const Credentials>(std::move(credentials));
  return p;
}

std::shared_ptr<CredentialsProvider> CredentialsProvider::renewing(std::unique_ptr<CredentialsSource> source,
                                                                   asio::any_io_executor renewals) {
  std::shared_ptr<CredentialsProvider> p(new CredentialsProvider());
  p->state_ = std::make_shared<State>();
  p->state_->source = std::move(source);
  if (!renewals) {
    p->pool_ = std::make_unique<asio::thread_pool>(1);
    renewals = p->pool_->get_executor();
  }
  p->renewals_ = std::move(renewals);
  return p;
}

CredentialsProvider::~CredentialsProvider() {
  // A renewal in flight on a thread of our own ends within its endpoint's
  // time-out; one on a shared executor holds the state and ends there.
  if (pool_) pool_->join();
}

SharedCredentials CredentialsProvider::at_hand() {
  if (!state_) return fixed_;
  State& s = *state_;
  bool start = false;
  SharedCredentials in_use;
  {
    std::lock_guard lock(s.mutex);
    const auto now = Clock::now();
    if (usable(s, now)) {
      // Inside the margin: renewed in the background, these keys serve meanwhile.
      if (s.renew_at && now >= *s.renew_at && !s.renewing && may_try_again(s)) {
        // Set before the lock is released, so of several callers inside the margin only one starts
        // the renewal.
        s.renewing = start = true;
      }
      in_use = s.credentials;
    }
  }
  if (start) start_renewal(state_, renewals_);
  return in_use;
}

// Goes round at most once after a wait: the first pass starts or joins a renewal, the next returns
// its keys or its error. Fixed keys return from at_hand at once, so state_ is not null below it.
asio::awaitable<Result<SharedCredentials>> CredentialsProvider::current() {
  bool waited = false;
  for (;;) {
    if (SharedCredentials in_use = at_hand()) co_return in_use;
    State& s = *state_;
    bool start = false;
    {
      std::lock_guard lock(s.mutex);
      if (usable(s, Clock::now())) continue;  // renewed meanwhile: at_hand takes them
      // Fails without waiting during the pause after a failure, so requests get the last error
      // instead of queueing for an endpoint that is down.
      if (waited || (!s.renewing && !may_try_again(s))) co_return plain_error(unusable_text(s));
      if (!s.renewing) s.renewing = start = true;
    }
    if (start) start_renewal(state_, renewals_);
    co_await async_wait_renewal(s, asio::use_awaitable);
    waited = true;
  }
}

asio::awaitable<void> CredentialsProvider::renew_rejected(SharedCredentials rejected) {
  if (!state_) co_return;
  State& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    // Compares pointers, not keys: each successful renewal makes a new object. Of several requests
    // refused with the same one, the first starts the renewal and the others join it; a latecomer
    // finds a different object and starts none. The pause after a failure is not consulted here.
    if (s.credentials == rejected && !s.renewing) s.renewing = start = true;
  }
  if (start) {
    KB_DEBUG(log::client(), "The store refused the credentials from the {}: renewing them", s.source->name());
    start_renewal(state_, renewals_);
  }
  co_await async_wait_renewal(s, asio::use_awaitable);
}

}  // namespace kb::s3
