#include "host/cli/session.hpp"

#include <fmt/format.h>

#include "host/cli/report.hpp"

namespace kb::cli {

Session::Session(host::PluginLibrary lib, HostConfig config)
    : library_(std::move(lib)), config_(std::move(config)), runtime_(std::make_unique<host::HostRuntime>()) {}

Session::~Session() {
  // Storages before their volumes, both before the runtime their pending work used.
  storages_.clear();
  volumes_.clear();
  runtime_.reset();
}

Result<std::unique_ptr<Session>> Session::open(const std::string& plugin_path, HostConfig config) {
  auto lib = host::PluginLibrary::open(plugin_path);
  if (!lib) {
    return plain_error(fmt::format("cannot load the plug-in {}: {}", plugin_path, lib.error().to_string()));
  }
  std::unique_ptr<Session> s(new Session(std::move(*lib), std::move(config)));
  for (const auto& v : s->config_.volumes) {
    auto vol = s->library_.create_volume()(v.config);
    if (!vol) {
      return plain_error(
          fmt::format("{}: volume '{}': not created: {}", s->config_.path, v.id, vol.error().to_string()));
    }
    s->volumes_.push_back(LiveVolume{v.id, std::move(*vol)});
  }
  return s;
}

host::Volume* Session::volume_of(const std::string& id) {
  for (auto& v : volumes_) {
    if (v.id == id) return v.volume.get();
  }
  return nullptr;
}

void Session::create_storages() {
  for (const auto& entry : config_.storages) {
    const auto& cfg = entry.config;
    host::Volume* vol = volume_of(cfg.volume_id);
    auto created = vol != nullptr ? runtime_->run(vol->create_storage(cfg))
                                  : plain_error(fmt::format("no volume '{}'", cfg.volume_id));
    if (created) {
      storages_.push_back(LiveStorage{cfg.name, cfg.key_expr, std::move(*created)});
    } else {
      std::string msg = created.error().to_string();
      report(fmt::format("{}: storage '{}': not created: {}", config_.path, cfg.name, msg));
      failed_.push_back(FailedStorage{cfg.name, std::move(msg)});
    }
  }
}

}  // namespace kb::cli
