#include "src/backend/version.hpp"

#include <fmt/format.h>

// The build gives the version from the project's one version number.
#ifndef KB_PLUGIN_VERSION
#error "KB_PLUGIN_VERSION is set by the build"
#endif

namespace kb::backend {
namespace {

constexpr const char* toolchain() {
#if defined(__clang__)
  return "clang++ " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "an unknown C++ compiler";
#endif
}

}  // namespace

const std::string& long_version() {
  // Thread-safe one-time initialisation; read-only afterwards.
  static const std::string text = fmt::format("{} built with {}", KB_PLUGIN_VERSION, toolchain());
  return text;
}

}  // namespace kb::backend
