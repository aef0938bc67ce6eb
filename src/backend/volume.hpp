#pragma once
// The volume: what every storage of it shares (endpoint, region, TLS settings,
// read once from the volume's properties; the runtime and transport, made for
// its first storage).

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/config.hpp"
#include "host/interface.hpp"
#include "model/zresult.hpp"
#include "src/backend/tls_config.hpp"
#include "src/backend/volume_runtime.hpp"

namespace kb::backend {

class S3Volume final : public host::Volume {
 public:
  S3Volume(nlohmann::json admin_status, std::optional<std::string> endpoint,
            std::optional<std::string> region, std::optional<TlsConfig> tls_config)
      : admin_status_(std::move(admin_status)),
        endpoint_(std::move(endpoint)),
        region_(std::move(region)),
        tls_config_(std::move(tls_config)) {}

  nlohmann::json get_admin_status() override;
  // The host keeps the volume alive until the pending creation completes; the
  // pending operation owns `config`.
  host::Pending<std::unique_ptr<host::Storage>> create_storage(host::StorageConfig config) override;
  std::optional<host::Interceptor> incoming_data_interceptor() override { return std::nullopt; }
  std::optional<host::Interceptor> outgoing_data_interceptor() override { return std::nullopt; }

  const std::optional<std::string>& endpoint() const noexcept { return endpoint_; }
  const std::optional<std::string>& region() const noexcept { return region_; }
  const std::optional<TlsConfig>& tls_config() const noexcept { return tls_config_; }
  // The runtime every storage of the volume shares, made on first use; a
  // failure to make it is that storage's error and the next storage tries again.
  Result<SharedVolumeRuntime> shared_runtime();

 private:
  // Set once by create_volume, never changed.
  const nlohmann::json admin_status_;
  const std::optional<std::string> endpoint_;
  const std::optional<std::string> region_;
  const std::optional<TlsConfig> tls_config_;
  std::mutex runtime_mutex_;
  SharedVolumeRuntime runtime_;  // guarded by runtime_mutex_
};

// Installs the loggers, reads the volume properties and returns the volume.
// Throws nothing: an exception inside (out of memory) becomes its error.
Result<std::unique_ptr<host::Volume>> create_volume(host::VolumeConfig config);

// The text of property `name`; none when it is absent.
Result<std::optional<std::string>> get_optional_string_property(const char* name,
                                                                const host::VolumeConfig& config);

}  // namespace kb::backend
