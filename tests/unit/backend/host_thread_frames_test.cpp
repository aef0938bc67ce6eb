// A host thread entered by the library recycles the library's coroutine
// frames, and a scheduler of the library that runs there later still finds
// itself on top, then leaves the record in place.
#include <cstdlib>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "src/backend/host_thread_frames.hpp"

#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

namespace kb::backend {
namespace {

using asio::detail::thread_info_base;
using ThreadCallStack = asio::detail::call_stack<asio::detail::thread_context, thread_info_base>;

// A frame block freed and allocated again with a malloc of its size in
// between: the same block only if the thread's record kept it.
bool frame_block_recycled() {
  constexpr std::size_t kFrameBytes = 200;
  void* first = thread_info_base::allocate(thread_info_base::awaitable_frame_tag(),
                                           ThreadCallStack::top(), kFrameBytes);
  thread_info_base::deallocate(thread_info_base::awaitable_frame_tag(), ThreadCallStack::top(), first,
                               kFrameBytes);
  void* between = std::malloc(kFrameBytes + 1);  // takes a freed block of that size, if any
  void* second = thread_info_base::allocate(thread_info_base::awaitable_frame_tag(),
                                            ThreadCallStack::top(), kFrameBytes);
  const bool recycled = second == first;
  thread_info_base::deallocate(thread_info_base::awaitable_frame_tag(), ThreadCallStack::top(), second,
                               kFrameBytes);
  std::free(between);
  return recycled;
}

TEST(HostThreadFrames, AThreadWithoutARecordGetsOneOnceAndKeepsIt) {
  std::thread([] {
    ASSERT_EQ(ThreadCallStack::top(), nullptr);
    EXPECT_FALSE(frame_block_recycled());

    recycle_frames_on_this_thread();
    thread_info_base* record = ThreadCallStack::top();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(frame_block_recycled());
    recycle_frames_on_this_thread();
    EXPECT_EQ(ThreadCallStack::top(), record);

    // A scheduler run here later is on top while it runs, and leaves the record.
    asio::io_context io;
    thread_info_base* inside = nullptr;
    asio::post(io, [&] {
      recycle_frames_on_this_thread();
      inside = ThreadCallStack::top();
    });
    io.run();
    EXPECT_NE(inside, nullptr);
    EXPECT_NE(inside, record);
    EXPECT_EQ(ThreadCallStack::top(), record);
  }).join();
}

}  // namespace
}  // namespace kb::backend
