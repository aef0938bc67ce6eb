#include "host/cli/session.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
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

namespace {

// A creation holds its thread while it sets up the bucket; this many at once
// keeps a long configuration from starting a thread per storage.
constexpr std::size_t kCreationsAtOnce = 16;

using Created = Result<std::unique_ptr<host::Storage>>;

}  // namespace

void Session::create_storages() {
  const auto& entries = config_.storages;
  std::vector<std::optional<Created>> created(entries.size());
  // All at once, each on a thread of its own: on a store that does not
  // answer, every storage waits out one deadline together.
  std::optional<asio::thread_pool> creators;
  try {
    creators.emplace(std::min(std::max<std::size_t>(entries.size(), 1), kCreationsAtOnce));
  } catch (const std::system_error&) {
    // No thread to spare: one after another on the host's own executor.
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& cfg = entries[i].config;
    host::Volume* vol = volume_of(cfg.volume_id);
    if (vol == nullptr) {
      created[i] = plain_error(fmt::format("no volume '{}'", cfg.volume_id));
    } else if (!creators) {
      created[i] = runtime_->run(vol->create_storage(cfg));
    } else {
      try {
        asio::co_spawn(*creators, vol->create_storage(cfg), [&created, i](std::exception_ptr e, Created r) {
          created[i] = e ? plain_error("pending operation ended abnormally: " + host::exception_message(e))
                         : std::move(r);
        });
      } catch (const std::exception& e) {
        created[i] = plain_error(fmt::format("could not start its creation: {}", e.what()));
      }
    }
  }
  if (creators) creators->join();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& cfg = entries[i].config;
    Created& outcome = *created[i];
    if (outcome) {
      storages_.push_back(LiveStorage{cfg.name, cfg.key_expr, std::move(*outcome)});
    } else {
      std::string msg = outcome.error().to_string();
      report(fmt::format("{}: storage '{}': not created: {}", config_.path, cfg.name, msg));
      failed_.push_back(FailedStorage{cfg.name, std::move(msg)});
    }
  }
}

}  // namespace kb::cli
