// The host stand-in's runtime: waiting for a pending operation leaves no
// thread behind once the runtime is gone.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include <asio/this_coro.hpp>

#include "host/host_runtime.hpp"

namespace kb::host {
namespace {

// The process's threads by id: threads that earlier tests left behind may
// end meanwhile, so only the ids this test saw appear are its runtime's.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::ranges::set_difference(a, b, std::inserter(out, out.end()));
  return out;
}

Pending<int> answer(int v) { co_return v; }
Pending<int> failing() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("boom");
}

TEST(HostRuntime, WaitingLeavesNoThreadBehind) {
  // A sanitizer runtime starts a thread of its own with the first one.
  { HostRuntime warm_up(1); }
  const std::set<std::string> before = thread_ids();
  ASSERT_FALSE(before.empty());
  std::set<std::string> runtimes;
  {
    HostRuntime runtime(2);
    runtimes = minus(thread_ids(), before);
    EXPECT_EQ(runtimes.size(), 2u);
    for (int i = 0; i < 20; ++i) {
      auto r = runtime.run(answer(i));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, i);
    }
    // Only the runtime's own two threads while it exists.
    EXPECT_EQ(minus(thread_ids(), before), runtimes);
  }
  const std::set<std::string> after = thread_ids();
  EXPECT_TRUE(minus(runtimes, after) == runtimes) << "a thread of the runtime outlived it";
  EXPECT_TRUE(minus(after, before).empty()) << "a thread started while waiting outlived the runtime";
}

TEST(HostRuntime, AnExceptionInAPendingOperationBecomesAnError) {
  HostRuntime runtime(1);
  auto r = runtime.run(failing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "pending operation ended abnormally: boom");
}

}  // namespace
}  // namespace kb::host
