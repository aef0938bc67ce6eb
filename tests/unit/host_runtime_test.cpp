// The host stand-in's runtime: waiting for a pending operation leaves no
// thread behind once the runtime is gone.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

#include <asio/this_coro.hpp>

#include "host/host_runtime.hpp"

namespace kb::host {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

Pending<int> answer(int v) { co_return v; }
Pending<int> failing() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("boom");
}

TEST(HostRuntime, WaitingLeavesNoThreadBehind) {
  // A sanitizer runtime starts a thread of its own with the first one.
  { HostRuntime warm_up(1); }
  const std::size_t before = thread_count();
  ASSERT_GT(before, 0u);
  {
    HostRuntime runtime(2);
    EXPECT_EQ(thread_count(), before + 2);
    for (int i = 0; i < 20; ++i) {
      auto r = runtime.run(answer(i));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, i);
    }
    // Only the runtime's own two threads while it exists.
    EXPECT_EQ(thread_count(), before + 2);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(HostRuntime, AnExceptionInAPendingOperationBecomesAnError) {
  HostRuntime runtime(1);
  auto r = runtime.run(failing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "pending operation ended abnormally: boom");
}

}  // namespace
}  // namespace kb::host
