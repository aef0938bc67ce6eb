#pragma once
// Runs a few coroutines at once and waits for every one of them.

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/backend/exception_guard.hpp"

namespace kb::backend {

// Starts every task on `executor` and completes once all have ended, an
// exception ending one included: whatever a task reports it keeps itself
// (caught() makes an exception its error; one that still escapes is logged).
inline asio::awaitable<void> run_all(asio::any_io_executor executor,
                                     std::vector<asio::awaitable<void>> tasks) {
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  if (tasks.empty()) co_return;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, tasks.size());
  const std::size_t count = tasks.size();
  for (auto& task : tasks) {
    asio::co_spawn(executor, std::move(task),
                   [done](std::exception_ptr e) {
                     log_if_ended_by(e, "A task");
                     done->try_send(asio::error_code{}, 0);
                   });
  }
  tasks.clear();
  for (std::size_t i = 0; i < count; ++i) co_await done->async_receive(asio::use_awaitable);
}

}  // namespace kb::backend
