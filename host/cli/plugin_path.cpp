#include "host/cli/plugin_path.hpp"

#include <filesystem>
#include <system_error>

#ifndef KB_DEFAULT_PLUGIN_DIR
#define KB_DEFAULT_PLUGIN_DIR "/usr/local/lib"
#endif

namespace kb::cli {

std::string resolve_plugin_path(const std::optional<std::string>& given) {
  if (given) return *given;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kPluginFileName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return (std::filesystem::path(KB_DEFAULT_PLUGIN_DIR) / kPluginFileName).string();
}

}  // namespace kb::cli
