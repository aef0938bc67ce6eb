#include "src/backend/volume.hpp"

#include "src/backend/exception_guard.hpp"
#include "src/backend/storage.hpp"
#include "src/backend/tls_config.hpp"
#include "src/backend/version.hpp"
#include "src/log/log.hpp"

namespace kb::backend {

Result<std::optional<std::string>> get_optional_string_property(const char* name,
                                                                const host::VolumeConfig& config) {
  auto entry = config.properties.find(name);
  if (entry == config.properties.end()) {
    KB_DEBUG(log::lib(), "Property '{}' was not specified. ", name);
    return std::nullopt;
  }
  if (!entry->is_string()) return KB_FAIL("Property '{}' for S3 Backend must be a string.", name);
  return entry->get<std::string>();
}

namespace {

Result<std::unique_ptr<host::Volume>> build_volume(host::VolumeConfig config) {
  log::install();
  KB_DEBUG(log::lib(), "S3 Backend {}", long_version());

  auto endpoint = get_optional_string_property("url", config);
  KB_TRY(endpoint);
  auto region = get_optional_string_property("region", config);
  KB_TRY(region);
  nlohmann::json admin_status = {{"version", long_version()}};

  std::optional<TlsConfig> tls_config;
  if (auto tls = config.properties.find("tls"); tls != config.properties.end()) {
    if (!tls->is_object()) return KB_FAIL("Property {} is malformed.", "tls");
    auto built = TlsConfig::create(*tls);
    KB_TRY(built);
    tls_config = std::move(*built);
  }
  return std::make_unique<S3Volume>(std::move(admin_status), std::move(*endpoint),
                                     std::move(*region), std::move(tls_config));
}

// The host keeps `volume` alive until the pending creation completes.
host::Pending<std::unique_ptr<host::Storage>> create_storage_of(S3Volume& volume,
                                                                host::StorageConfig config) {
  auto runtime = volume.shared_runtime();
  KB_CO_TRY(runtime);
  // Copies and a shared runtime: the storage may outlive the volume.
  VolumeSettings settings{volume.endpoint(), volume.region(), volume.tls_config(), std::move(*runtime)};
  co_return co_await create_storage(std::move(settings), std::move(config));
}

}  // namespace

Result<std::unique_ptr<host::Volume>> create_volume(host::VolumeConfig config) {
  try {
    return build_volume(std::move(config));
  } catch (...) {
    return fail(error_from_current_exception("Volume creation"));
  }
}

nlohmann::json S3Volume::get_admin_status() {
  try {
    return admin_status_;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

Result<SharedVolumeRuntime> S3Volume::shared_runtime() {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) {
    auto made = VolumeRuntime::create(tls_config_ ? tls_config_->settings() : nullptr);
    KB_TRY(made);
    runtime_ = std::move(*made);
  }
  return runtime_;
}

host::Pending<std::unique_ptr<host::Storage>> S3Volume::create_storage(
    host::StorageConfig config) {
  return guarded_call([&] { return create_storage_of(*this, std::move(config)); }, "Storage creation");
}

}  // namespace kb::backend
