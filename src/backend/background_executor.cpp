#include "src/backend/background_executor.hpp"

#include <dlfcn.h>

#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "src/backend/exception_guard.hpp"
#include "src/backend/limits.hpp"

namespace kb::backend {
namespace {

constexpr int kThreads = 2;

std::shared_ptr<std::atomic<bool>> shared_abandon_flag() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

// Once set, unloading cannot unmap the library while a task of it runs on:
// a closing task may outlive even the wait at unload (a slow answer earns
// its deadline time), and a host that stays alive would then run unmapped
// code. The library stays in the process until it ends.
void pin_this_library() noexcept {
  static std::atomic<bool> pinned{false};
  if (pinned.exchange(true)) return;
  static const char anchor = 0;
  Dl_info info{};
  if (dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr) {
    // A reference never given back: with RTLD_NODELETE it outlives dlclose.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

BackgroundExecutor::BackgroundExecutor(std::chrono::milliseconds grace, std::chrono::milliseconds abandon_wait,
                                       std::shared_ptr<std::atomic<bool>> abandon)
    : grace_(grace), abandon_wait_(abandon_wait), pool_(kThreads), abandon_(std::move(abandon)) {}

std::shared_ptr<const std::atomic<bool>> BackgroundExecutor::process_abandon_flag() noexcept {
  try {
    return shared_abandon_flag();
  } catch (...) {
    return nullptr;
  }
}

BackgroundExecutor* BackgroundExecutor::instance() noexcept {
  // On the heap: a task that outlives closing still uses it.
  struct Holder {
    BackgroundExecutor* executor = new BackgroundExecutor(kClosingGrace, kAbandonWait, shared_abandon_flag());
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
      pin_this_library();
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
    asio::co_spawn(pool_, std::move(task), [this](std::exception_ptr e) {
      log_if_ended_by(e, "A closing task");
      task_ended();
    });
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
      *abandon_ = true;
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
