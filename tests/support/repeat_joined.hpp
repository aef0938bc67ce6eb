#pragma once
// Builds long texts for tests and benchmarks; header-only so that benchmarks,
// which do not link the test support library, can use it too.

#include <string>

namespace kb::test_support {

// `piece` written `times` times with `sep` between them.
inline std::string repeat_joined(const std::string& piece, int times, const std::string& sep) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

}  // namespace kb::test_support
