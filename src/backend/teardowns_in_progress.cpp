#include "src/backend/teardowns_in_progress.hpp"

#include <atomic>
#include <new>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kb::backend {

// A waiting creation: woken through a channel, which any thread may send on.
struct TeardownsInProgress::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;  // true: from an end
  std::atomic<bool> timed_out{false};
};

TeardownsInProgress& TeardownsInProgress::instance() noexcept {
  // Never destroyed, as a closing task may end after static destructors
  // ran; built in place, as its making must not fail for want of memory.
  alignas(TeardownsInProgress) static unsigned char place[sizeof(TeardownsInProgress)];
  static TeardownsInProgress* const registry = new (place) TeardownsInProgress();
  return *registry;
}

std::string TeardownsInProgress::identity(const Bucket& bucket) {
  const s3::Endpoint& e = bucket.wire->endpoint();
  return fmt::format("{}://{}:{}{}/{}", e.scheme, e.host, e.port.value_or(0), e.base_path, bucket.name);
}

void TeardownsInProgress::begin(const std::string& identity) {
  std::lock_guard lock(mutex_);
  ++running_[identity];
}

void TeardownsInProgress::end(const std::string& identity) noexcept {
  std::lock_guard lock(mutex_);
  auto entry = running_.find(identity);
  if (entry == running_.end()) return;
  if (--entry->second != 0) return;
  running_.erase(entry);
  // Under the lock: a waiter taken out here cannot have gone with its executor yet.
  auto [first, last] = waiters_.equal_range(identity);
  for (auto it = first; it != last; ++it) (void)it->second->wake.try_send(asio::error_code{}, true);
  waiters_.erase(first, last);
}

bool TeardownsInProgress::add_waiter(const std::string& identity, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!running_.contains(identity)) return false;  // and the last end took every waiter of it
  auto [first, last] = waiters_.equal_range(identity);
  for (auto it = first; it != last; ++it) {
    if (it->second == waiter) return true;  // woken by the bound, still in
  }
  waiters_.emplace(identity, waiter);
  return true;
}

void TeardownsInProgress::remove_waiter(const std::string& identity, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto [first, last] = waiters_.equal_range(identity);
  for (auto it = first; it != last; ++it) {
    if (it->second == waiter) {
      waiters_.erase(it);
      return;
    }
  }
}

asio::awaitable<bool> TeardownsInProgress::until_none(std::string identity, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  if (!add_waiter(identity, waiter)) co_return true;
  asio::steady_timer bound(executor, limit);
  bound.async_wait([waiter](asio::error_code ec) {
    if (ec) return;  // cancelled: the wait ended first
    waiter->timed_out = true;
    (void)waiter->wake.try_send(asio::error_code{}, false);
  });
  for (;;) {
    asio::error_code ignored;
    co_await waiter->wake.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    // Woken by the end of the last teardown or by the bound; one that began
    // since the end is waited for in turn.
    if (!add_waiter(identity, waiter)) co_return true;
    if (waiter->timed_out) {
      remove_waiter(identity, waiter);
      co_return false;
    }
  }
}

}  // namespace kb::backend
