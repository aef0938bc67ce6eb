#pragma once
// The workload loop of every benchmark driver: a bounded pool of tasks in
// flight over numbered items.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "model/zresult.hpp"

namespace kb::bench {

// Runs `op(i)` for every i below `count` with at most `concurrency` of them in
// flight, and waits. Stops taking new items at the first failure or once
// `time_limit` has passed; gives the first failure.
class BoundedRun {
 public:
  using Op = std::function<asio::awaitable<Status>(std::size_t)>;

  static Status run(asio::any_io_executor ex, std::size_t count, std::size_t concurrency,
                    std::chrono::seconds time_limit, Op op) {
    auto state = std::make_shared<BoundedRun>(count, std::chrono::steady_clock::now() + time_limit,
                                              std::move(op));
    std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, count));
    state->remaining_workers_ = workers;
    auto done = state->done_.get_future();
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(ex, worker(state), asio::detached);
    done.wait();
    std::lock_guard lock(state->mutex_);
    if (state->failure_) return fail(*state->failure_);
    return {};
  }

  BoundedRun(std::size_t count, std::chrono::steady_clock::time_point deadline, Op op)
      : count_(count), deadline_(deadline), op_(std::move(op)) {}

 private:
  static asio::awaitable<void> worker(std::shared_ptr<BoundedRun> s) {
    for (;;) {
      if (s->stop_.load()) break;
      if (std::chrono::steady_clock::now() > s->deadline_) {
        s->record(Error(PlainError{"time limit reached before every request was sent"}));
        break;
      }
      std::size_t i = s->next_.fetch_add(1);
      if (i >= s->count_) break;
      Status st;
      try {
        st = co_await s->op_(i);
      } catch (const std::exception& e) {
        st = plain_error(fmt::format("request {} threw: {}", i, e.what()));
      }
      if (!st) s->record(st.error());
    }
    if (s->remaining_workers_.fetch_sub(1) == 1) s->done_.set_value();
  }

  void record(Error e) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(e);
    stop_ = true;
  }

  const std::size_t count_;
  const std::chrono::steady_clock::time_point deadline_;
  const Op op_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> remaining_workers_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Error> failure_;
  std::promise<void> done_;
};

}  // namespace kb::bench
