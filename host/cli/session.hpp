#pragma once
// One run of the host stand-in: the loaded plug-in, its volumes and the
// storages that could be created, kept for a whole command or shell session.

#include <memory>
#include <string>
#include <vector>

#include "host/cli/config_file.hpp"
#include "host/host_runtime.hpp"
#include "host/interface.hpp"
#include "host/loader.hpp"
#include "model/zresult.hpp"

namespace kb::cli {

struct LiveStorage {
  std::string name;
  OwnedKeyExpr key_expr;
  std::unique_ptr<host::Storage> storage;
};

struct FailedStorage {
  std::string name;
  std::string error;
};

struct LiveVolume {
  std::string id;
  std::unique_ptr<host::Volume> volume;
};

class Session {
 public:
  // Loads the plug-in and creates every volume; an error here is a setup
  // error (exit 2). Storages are created by create_storages.
  static Result<std::unique_ptr<Session>> open(const std::string& plugin_path, HostConfig config);
  ~Session();

  // Creates every storage, all at once; a failure is recorded and reported
  // (in the order of the configuration), the others still run.
  void create_storages();

  host::HostRuntime& runtime() { return *runtime_; }
  const HostConfig& config() const { return config_; }
  std::vector<LiveStorage>& storages() { return storages_; }
  const std::vector<FailedStorage>& failed_storages() const { return failed_; }
  const std::vector<LiveVolume>& volumes() const { return volumes_; }

 private:
  Session(host::PluginLibrary lib, HostConfig config);
  host::Volume* volume_of(const std::string& id);

  // Declared first so it is destroyed last: the plug-in's code must outlive
  // every object it made.
  host::PluginLibrary library_;
  HostConfig config_;
  std::unique_ptr<host::HostRuntime> runtime_;
  std::vector<LiveVolume> volumes_;
  std::vector<LiveStorage> storages_;
  std::vector<FailedStorage> failed_;
};

}  // namespace kb::cli
