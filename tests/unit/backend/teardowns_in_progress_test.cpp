// The wait of a creation for the teardowns of its bucket: it ends with the
// last of them or at its bound, and holds no thread meanwhile.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/backend/teardowns_in_progress.hpp"
#include "tests/support/run_awaitable.hpp"

namespace kb::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TeardownsInProgress, AWaitEndsWithTheLastTeardownOfItsBucketOrAtItsBound) {
  struct Case {
    const char* name;
    int teardowns;         // begun before the wait
    int ended_meanwhile;   // ended, one every 100 ms, while it waits
    std::chrono::milliseconds bound;
    bool none_left;        // the wait's answer
  };
  const Case cases[] = {
      {"none runs", 0, 0, 10s, true},
      {"the one ends", 1, 1, 10s, true},
      {"the last of two ends", 2, 2, 10s, true},
      {"one of two is left", 2, 1, 400ms, false},
      {"none ends", 1, 0, 200ms, false},
  };
  auto& registry = TeardownsInProgress::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string identity = std::string("http://127.0.0.1:1/") + c.name;
    const std::string other = identity + "-other";
    for (int i = 0; i < c.teardowns; ++i) registry.begin(identity);
    registry.begin(other);  // another bucket's teardown wakes nobody
    std::thread ender([&] {
      registry.end(other);
      for (int i = 0; i < c.ended_meanwhile; ++i) {
        std::this_thread::sleep_for(100ms);
        registry.end(identity);
      }
    });
    const auto start = Clock::now();
    const bool none_left = test::run_awaitable(registry.until_none(identity, c.bound), 1);
    const auto waited = Clock::now() - start;
    ender.join();
    EXPECT_EQ(none_left, c.none_left);
    if (c.none_left) {
      EXPECT_LT(waited, 5s);
    } else {
      EXPECT_GE(waited, c.bound);
    }
    for (int i = c.ended_meanwhile; i < c.teardowns; ++i) registry.end(identity);
  }
}

}  // namespace
}  // namespace kb::backend
