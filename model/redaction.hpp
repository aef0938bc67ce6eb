#pragma once
// The text that stands in every rendering for a value that must stay secret.

#include <string_view>

namespace kb {

inline constexpr std::string_view kRedactionMask = "***";

}  // namespace kb
