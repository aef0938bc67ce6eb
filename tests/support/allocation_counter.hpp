#pragma once
// Counts this thread's calls to the global operator new while an
// AllocationCounter is alive, to show that a code path allocates nothing, and
// the most bytes they held at once, to show what a path holds at its peak;
// an AllocationFailure makes one of them fail, as under a memory limit.

#include <cstddef>

namespace kb::test_support {

class AllocationCounter {
 public:
  AllocationCounter() noexcept;
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const noexcept;
  // The most bytes that this thread's allocations made while counting held
  // at once, as malloc sized them. Freeing a block made before counting
  // lowers the figure: count around code that allocates afresh.
  std::size_t peak_bytes() const noexcept;
};

// While alive, this thread's allocation number `nth` (from 0) of at least
// `min_size` bytes fails: the throwing operator new throws std::bad_alloc,
// the nothrow one gives null. Smaller ones are not counted; some libraries
// allocate a few bytes in destructors, which no caller can guard. With
// `frames_too`, std::aligned_alloc (where Asio takes coroutine frames from)
// counts and fails as well.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t nth, std::size_t min_size = 0, bool frames_too = false) noexcept;
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the failing allocation was reached.
  bool fired() const noexcept;
};

}  // namespace kb::test_support
