#pragma once
// The process-wide executor on which closing tasks outlive their storage.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

namespace kb::backend {

class BackgroundExecutor {
 public:
  // The one instance, made on first use; null when it cannot be made. At the
  // process's end (or the library's unload) it is closed; if tasks still run
  // then, it is left to the process's end rather than freed under them.
  static BackgroundExecutor* instance() noexcept;

  // `grace`: how long closing lets tasks run on; `abandon_wait`: how long it
  // then waits for tasks told to stop (their requests in flight end by their
  // deadline).
  BackgroundExecutor(std::chrono::milliseconds grace, std::chrono::milliseconds abandon_wait,
                     std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false));

  // Starts `task` detached. False when the executor cannot take it. The
  // first task taken pins the library that holds this code in the process:
  // a host that unloads it while tasks run keeps running their code.
  bool spawn(asio::awaitable<void> task) noexcept;
  // Runs `fn` on one of the executor's threads. False when it cannot take it.
  bool post(std::function<void()> fn) noexcept;

  // Set once closing has given the tasks their grace: a task that sees it
  // starts no further request and ends, and no request retries.
  const std::atomic<bool>& abandon_flag() const noexcept { return *abandon_; }
  // The flag of the one instance, for clients made before it (or without
  // it): it lives as long as one holds it.
  static std::shared_ptr<const std::atomic<bool>> process_abandon_flag() noexcept;

  // Takes no more tasks, waits for the running ones (see the constructor),
  // and stops the threads once none runs. False when some still run.
  bool close() noexcept;

  // Closes, then stops the threads whatever still runs.
  ~BackgroundExecutor();
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

 private:
  // Counts a task in and hands it to the pool with `submit`; false when the
  // executor is closing or the pool refuses it.
  template <class Submit>
  bool admit(Submit submit) noexcept;
  void task_ended();

  const std::chrono::milliseconds grace_;
  const std::chrono::milliseconds abandon_wait_;
  asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closing_ = false;
  const std::shared_ptr<std::atomic<bool>> abandon_;
};

}  // namespace kb::backend
