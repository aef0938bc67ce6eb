#pragma once
// The tool's configuration file: volumes and storages as the storage manager
// section of a router configuration holds them, in JSON5.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.hpp"
#include "model/zresult.hpp"

namespace kb::cli {

struct VolumeEntry {
  std::string id;
  host::VolumeConfig config;
};

struct StorageEntry {
  host::StorageConfig config;  // config.name is the storage's name
};

struct HostConfig {
  std::string path;  // as given, for messages
  std::vector<VolumeEntry> volumes;
  std::vector<StorageEntry> storages;
  std::vector<std::string> warnings;  // unknown entries, ignored
};

// No real configuration comes near this; /dev/zero must not fill the memory.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// Reads and checks the file. Every error names the file, and where it applies
// the volume or storage and the property.
Result<HostConfig> load_host_config(const std::string& path);
// The same from text already read (path only for messages).
Result<HostConfig> parse_host_config(std::string_view text, const std::string& path);

}  // namespace kb::cli
