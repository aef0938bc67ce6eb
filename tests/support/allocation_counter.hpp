#pragma once
// Counts this thread's calls to the global operator new while an
// AllocationCounter is alive, to show that a code path allocates nothing.

#include <cstddef>

namespace kb::test_support {

class AllocationCounter {
 public:
  AllocationCounter() noexcept;
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const noexcept;
};

}  // namespace kb::test_support
