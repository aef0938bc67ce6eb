#include "host/cli/plugin_path.hpp"

#include <filesystem>
#include <system_error>

#ifndef KB_DEFAULT_PLUGIN_DIR
#define KB_DEFAULT_PLUGIN_DIR "/usr/local/lib"
#endif
// The library folder relative to the tool's folder in an installation.
#ifndef KB_PLUGIN_DIR_FROM_BIN
#define KB_PLUGIN_DIR_FROM_BIN "../lib"
#endif

namespace kb::cli {

std::string resolve_plugin_path(const std::optional<std::string>& given) {
  if (given) return *given;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = self.parent_path();
    auto beside = dir / kPluginFileName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
    // A package installs under another prefix than the build was configured for.
    auto installed = (dir / KB_PLUGIN_DIR_FROM_BIN / kPluginFileName).lexically_normal();
    if (std::filesystem::exists(installed, ec)) return installed.string();
  }
  return (std::filesystem::path(KB_DEFAULT_PLUGIN_DIR) / kPluginFileName).string();
}

}  // namespace kb::cli
