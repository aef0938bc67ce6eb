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

// How far the peak rose above `before` (a current size). The kernel updates
// the peak lazily, so it may trail a current size read after it: work that
// grows nothing then reads as 0, not as a growth below zero.
inline std::size_t peak_rss_growth_since(std::size_t before) {
  const std::size_t peak = peak_rss_bytes();
  return peak > before ? peak - before : 0;
}

}  // namespace kb::test
