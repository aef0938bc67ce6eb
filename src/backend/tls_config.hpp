#pragma once
// The volume's TLS settings: the root certificates every storage's
// object-store connection trusts, and nothing else.

#include <nlohmann/json.hpp>

#include "model/zresult.hpp"
#include "src/s3/tls_settings.hpp"

namespace kb::backend {

class TlsConfig {
 public:
  // Reads `root_ca_certificate` from the volume property `tls`.
  static Result<TlsConfig> create(const nlohmann::json& tls);

  // Copies share the one immutable set of settings.
  const s3::SharedTlsSettings& settings() const noexcept { return settings_; }

 private:
  explicit TlsConfig(s3::SharedTlsSettings settings) : settings_(std::move(settings)) {}
  s3::SharedTlsSettings settings_;
};

}  // namespace kb::backend
