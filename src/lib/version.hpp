#pragma once
#include <string>

namespace kb::s3 {

inline constexpr const char* kPluginVersion = "v0.7.0-rc";

// "<plug-in version> built with <toolchain and its version>", computed once.
const std::string& long_version();

}  // namespace kb::s3
