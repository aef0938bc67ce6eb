#include "src/backend/background_executor.hpp"

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace kb::backend {
namespace {

constexpr int kThreads = 2;
// How long unloading the library or ending the process waits for closing
// tasks; an unreachable store must not hold the process much longer.
constexpr std::chrono::seconds kDrainTimeout{30};

}  // namespace

BackgroundExecutor::BackgroundExecutor() : pool_(kThreads) {}

BackgroundExecutor* BackgroundExecutor::instance() noexcept {
  try {
    static BackgroundExecutor executor;
    return &executor;
  } catch (...) {
    return nullptr;
  }
}

void BackgroundExecutor::task_ended() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

template <class Submit>
bool BackgroundExecutor::admit(Submit submit) noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return false;
      ++running_;
    }
    try {
      submit();
    } catch (...) {
      task_ended();
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool BackgroundExecutor::spawn(asio::awaitable<void> task) noexcept {
  return admit([&] {
    asio::co_spawn(pool_, std::move(task), [this](std::exception_ptr) { task_ended(); });
  });
}

bool BackgroundExecutor::post(std::function<void()> fn) noexcept {
  return admit([&] {
    asio::post(pool_, [this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      task_ended();
    });
  });
}

BackgroundExecutor::~BackgroundExecutor() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    idle_.wait_for(lock, kDrainTimeout, [this] { return running_ == 0; });
  }
  pool_.stop();
  pool_.join();
}

}  // namespace kb::backend
