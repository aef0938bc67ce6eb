#pragma once
// Items on their way from the tasks that produce them to the tasks that take
// them, a bounded number at once. No item marks the end but an empty one,
// once for each taker: a closed channel would drop the items still in it.

#include <cstddef>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace kb::backend {

template <class T>
class Handoff {
 public:
  // Senders wait once `buffered` items are waiting for a taker.
  Handoff(asio::any_io_executor executor, std::size_t buffered) : channel_(std::move(executor), buffered) {}

  asio::awaitable<void> send(T item) {
    return channel_.async_send(asio::error_code{}, std::optional<T>(std::move(item)), asio::use_awaitable);
  }
  // The next item, or none: this taker's end mark.
  asio::awaitable<std::optional<T>> receive() { return channel_.async_receive(asio::use_awaitable); }
  // Once nothing more is sent: one end mark for each of `takers`.
  asio::awaitable<void> end(std::size_t takers) {
    for (std::size_t i = 0; i < takers; ++i) {
      co_await channel_.async_send(asio::error_code{}, std::nullopt, asio::use_awaitable);
    }
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> channel_;
};

}  // namespace kb::backend
