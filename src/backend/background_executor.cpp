#include "src/backend/background_executor.hpp"

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace kb::backend {
namespace {

constexpr int kThreads = 2;
// How long unloading the library or ending the process lets closing tasks
// run; an unreachable store must not hold the process much longer.
constexpr std::chrono::seconds kGrace{30};
// Then how long it waits for the tasks it told to stop: a request in flight
// ends by its deadline, 30 s plus its body's time.
constexpr std::chrono::seconds kAbandonWait{40};

}  // namespace

BackgroundExecutor::BackgroundExecutor(std::chrono::milliseconds grace, std::chrono::milliseconds abandon_wait)
    : grace_(grace), abandon_wait_(abandon_wait), pool_(kThreads) {}

BackgroundExecutor* BackgroundExecutor::instance() noexcept {
  // On the heap: a task that outlives closing still uses it.
  struct Holder {
    BackgroundExecutor* executor = new BackgroundExecutor(kGrace, kAbandonWait);
    ~Holder() {
      if (executor->close()) delete executor;
    }
  };
  try {
    static Holder holder;
    return holder.executor;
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

bool BackgroundExecutor::close() noexcept {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    const auto none_running = [this] { return running_ == 0; };
    if (!idle_.wait_for(lock, grace_, none_running)) {
      abandon_ = true;
      if (!idle_.wait_for(lock, abandon_wait_, none_running)) return false;
    }
  }
  pool_.stop();
  pool_.join();
  return true;
}

// The pool's own destruction stops and joins what close() left running.
BackgroundExecutor::~BackgroundExecutor() { (void)close(); }

}  // namespace kb::backend
