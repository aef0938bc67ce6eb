// Closing the executor on which closing tasks outlive their storage: tasks
// get their grace, are then told to stop, and an executor whose tasks do not
// end is left alive rather than stopped under them.
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "src/backend/background_executor.hpp"

namespace kb::backend {
namespace {

using namespace std::chrono_literals;

// Polls until `until` holds, as a teardown checks before each request.
asio::awaitable<void> wait_for(const std::atomic<bool>& until, std::atomic<bool>& saw) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!until.load()) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  saw = true;
}

TEST(BackgroundExecutorClose, ATaskToldToStopEndsAndClosingCompletes) {
  BackgroundExecutor executor(50ms, 5s);
  std::atomic<bool> saw_abandon{false};
  ASSERT_TRUE(executor.spawn(wait_for(executor.abandon_flag(), saw_abandon)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(executor.close());
  EXPECT_TRUE(saw_abandon);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the task ended when told, not at the wait's end";
  std::atomic<bool> never{false};
  EXPECT_FALSE(executor.spawn(wait_for(never, saw_abandon))) << "a closed executor takes no task";
}

TEST(BackgroundExecutorClose, ATaskThatOutlivesBothWaitsKeepsTheExecutorAlive) {
  BackgroundExecutor executor(20ms, 20ms);
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  ASSERT_TRUE(executor.spawn(wait_for(release, ended)));
  EXPECT_FALSE(executor.close());
  EXPECT_TRUE(executor.abandon_flag().load());
  // Still running: the task goes on and ends on the executor's threads.
  release = true;
  for (int i = 0; i < 400 && !ended.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kb::backend
