#pragma once
// The process's peak resident set size, which a test may reset first so that
// what it reads afterwards is the peak of its own work alone.

#include <cstddef>

namespace kb::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// ASan holds freed blocks in quarantine, and both sanitizers add shadow
// memory: peak RSS then tells nothing about what the code under test buffered.
inline constexpr bool kPeakRssReflectsBuffers = false;
#else
inline constexpr bool kPeakRssReflectsBuffers = true;
#endif

// False when the kernel does not allow resetting the peak.
bool reset_peak_rss();

// Bytes; 0 when it cannot be read.
std::size_t peak_rss_bytes();
std::size_t current_rss_bytes();

}  // namespace kb::test
