#pragma once
// Loads a storage plug-in and finds its entry point.

#include <string>

#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::host {

// Owns the loaded library. Volumes and storages made through it run its
// code, so release them all before the PluginLibrary.
class PluginLibrary {
 public:
  static Result<PluginLibrary> open(const std::string& path);

  PluginLibrary(PluginLibrary&& other) noexcept;
  PluginLibrary& operator=(PluginLibrary&& other) noexcept;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary();

  CreateVolumeFn create_volume() const noexcept { return create_volume_; }
  const std::string& path() const noexcept { return path_; }

 private:
  PluginLibrary(std::string path, void* handle, CreateVolumeFn create_volume)
      : path_(std::move(path)), handle_(handle), create_volume_(create_volume) {}

  std::string path_;
  void* handle_ = nullptr;
  CreateVolumeFn create_volume_ = nullptr;
};

}  // namespace kb::host
