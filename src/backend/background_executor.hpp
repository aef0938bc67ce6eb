#pragma once
// The process-wide executor on which closing tasks outlive their storage.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace kb::backend {

class BackgroundExecutor {
 public:
  // The one instance, made on first use; null when it cannot be made.
  static BackgroundExecutor* instance() noexcept;

  // Starts `task` detached. False when the executor cannot take it.
  bool spawn(asio::awaitable<void> task) noexcept;
  // Runs `fn` on one of the executor's threads. False when it cannot take it.
  bool post(std::function<void()> fn) noexcept;

  // Lets running tasks finish, up to a deadline, before stopping.
  ~BackgroundExecutor();
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

 private:
  BackgroundExecutor();
  // Counts a task in and hands it to the pool with `submit`; false when the
  // executor is closing or the pool refuses it.
  template <class Submit>
  bool admit(Submit submit) noexcept;
  void task_ended();

  asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace kb::backend
