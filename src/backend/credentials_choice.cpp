/*
 * Picks where a storage's requests get their credentials: a fixed provider over the configured
 * keys, or a chain of sources renewed on the volume's executor.
 */
#include "src/backend/credentials_choice.hpp"

#include "src/s3/credentials/chain.hpp"
#include "src/s3/credentials/endpoint_fetch.hpp"

namespace kb::backend {

Result<std::shared_ptr<s3::CredentialsProvider>> credentials_provider(const StorageProperties& properties,
                                                                      const std::optional<std::string>& region,
                                                                      s3::Environment env, VolumeRuntime& runtime) {
  // Without `env_auth`, `credentials` must hold a value, as it is dereferenced here.
  if (!properties.env_auth) return s3::CredentialsProvider::fixed(*properties.credentials);
  auto transport = runtime.endpoint_transport();
  KB_TRY(transport);
  // An absent region reaches the chain as an empty string.
  auto chain = std::make_unique<s3::CredentialsChain>(s3::standard_chain(
      std::move(env), std::move(*transport),
      s3::ChainOptions{properties.env_auth->profile, properties.env_auth->sts_url, region.value_or("")}));
  return s3::CredentialsProvider::renewing(std::move(chain), runtime.get_executor());
}

}  // namespace kb::backend
