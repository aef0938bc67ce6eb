#include "tests/support/allocation_counter.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t live_bytes = 0;
thread_local std::size_t peak_live_bytes = 0;
thread_local bool failing = false;
thread_local std::size_t until_failure = 0;
thread_local bool failed = false;
thread_local std::size_t failing_size = 0;
thread_local bool failing_frames = false;

// True when this allocation is the one to fail.
bool fail_now(std::size_t size) noexcept {
  if (!failing || failed || size < failing_size) return false;
  if (until_failure > 0) {
    --until_failure;
    return false;
  }
  failed = true;
  return true;
}

void* counted(void* p) noexcept {
  if (counting && p != nullptr) {
    ++allocations;
    live_bytes += malloc_usable_size(p);
    if (live_bytes > peak_live_bytes) peak_live_bytes = live_bytes;
  }
  return p;
}

void release(void* p) noexcept {
  if (counting && p != nullptr) {
    const std::size_t size = malloc_usable_size(p);
    live_bytes = size > live_bytes ? 0 : live_bytes - size;
  }
  std::free(p);
}
}  // namespace

// Replaces the global allocation functions for the whole test binary; the
// array forms of the standard library forward to these. The nothrow forms are
// replaced too: a sanitizer runtime supplies its own, and memory from its
// nothrow new must not reach the free() below (std::stable_sort takes its
// buffer that way).
void* operator new(std::size_t size) {
  if (fail_now(size)) {
    if (counting) ++allocations;
    throw std::bad_alloc();
  }
  if (void* p = counted(std::malloc(size == 0 ? 1 : size))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_now(size)) {
    if (counting) ++allocations;
    return nullptr;
  }
  return counted(std::malloc(size == 0 ? 1 : size));
}
// Asio allocates coroutine frames with std::aligned_alloc, not operator new.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (failing_frames && fail_now(size)) return nullptr;
  void* p = nullptr;
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p : nullptr;
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kb::test_support {

AllocationCounter::AllocationCounter() noexcept {
  allocations = 0;
  live_bytes = 0;
  peak_live_bytes = 0;
  counting = true;
}
AllocationCounter::~AllocationCounter() { counting = false; }
std::size_t AllocationCounter::count() const noexcept { return allocations; }
std::size_t AllocationCounter::peak_bytes() const noexcept { return peak_live_bytes; }

AllocationFailure::AllocationFailure(std::size_t nth, std::size_t min_size, bool frames_too) noexcept {
  until_failure = nth;
  failing_size = min_size;
  failed = false;
  failing_frames = frames_too;
  failing = true;
}
AllocationFailure::~AllocationFailure() {
  failing = false;
  failing_frames = false;
}
bool AllocationFailure::fired() const noexcept { return failed; }

}  // namespace kb::test_support
