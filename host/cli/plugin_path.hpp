#pragma once
#include <optional>
#include <string>

namespace kb::cli {

inline constexpr const char* kPluginFileName = "libkbackend_s3.so";

// The plug-in to load: the one given, else the one built beside this
// executable, else the one installed with it (its library folder relative to
// the executable's), else the one in the configured library folder.
std::string resolve_plugin_path(const std::optional<std::string>& given);

}  // namespace kb::cli
