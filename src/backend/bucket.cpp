#include "src/backend/bucket.hpp"

#include "src/log/log.hpp"

namespace kb::backend {

Result<S3Client> S3Client::create(s3::Credentials credentials, std::string bucket,
                                  std::optional<std::string> region,
                                  std::optional<std::string> endpoint,
                                  std::optional<TlsClientConfig> tls_config) {
  std::string signing_region;
  if (region) {
    signing_region = *region;
  } else {
    KB_DEBUG(kb::log::client(), "Region not specified. Setting empty region...");
  }
  if (!endpoint) {
    KB_DEBUG(kb::log::client(), "Endpoint not specified.");
  }
  s3::SharedTlsSettings tls = tls_config ? tls_config->settings() : nullptr;
  auto client = s3::Client::create(std::move(credentials), std::move(signing_region),
                               std::move(endpoint), std::move(tls));
  if (!client) return fail(std::move(client.error()));
  return S3Client{std::move(*client), std::move(bucket), std::move(region)};
}

}  // namespace kb::backend
