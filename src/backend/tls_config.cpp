#include "src/backend/tls_config.hpp"

#include "src/backend/pem_certificates.hpp"
#include "src/log/log.hpp"

namespace kb::backend {

Result<TlsConfig> TlsConfig::create(const nlohmann::json& tls) {
  KB_DEBUG(log::config(), "Loading TLS config values...");
  constexpr const char* kRootCa = "root_ca_certificate";
  auto entry = tls.find(kRootCa);  // end() for anything but an object
  if (entry == tls.end()) return KB_FAIL("Missing property {}.", kRootCa);
  if (!entry->is_string()) {
    return KB_FAIL(
        "Property {} must be of type string and point to the path of the root certificate.",
        kRootCa);
  }
  auto pem = read_pem_certificates(entry->get<std::string>());
  KB_TRY(pem);
  return TlsConfig(std::make_shared<const s3::TlsSettings>(s3::TlsSettings{std::move(*pem)}));
}

}  // namespace kb::backend
