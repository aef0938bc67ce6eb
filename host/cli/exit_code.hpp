#pragma once
#include <algorithm>

namespace kb::cli {

// Process exit status; a larger value is a worse outcome, so outcomes combine with max.
enum class ExitCode : int { Ok = 0, Failed = 1, Usage = 2 };

inline ExitCode worst(ExitCode a, ExitCode b) { return std::max(a, b); }

}  // namespace kb::cli
