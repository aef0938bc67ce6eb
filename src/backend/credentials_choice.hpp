#pragma once
// The credentials a storage's requests are signed with: the configured keys,
// or with `env_auth` the standard chain, renewed while the storage lives on
// the volume's runtime, through the volume's transport to the endpoints.

#include <memory>
#include <optional>
#include <string>

#include "model/zresult.hpp"
#include "src/backend/storage_properties.hpp"
#include "src/backend/volume_runtime.hpp"
#include "src/s3/credentials/provider.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::backend {

Result<std::shared_ptr<s3::CredentialsProvider>> credentials_provider(const StorageProperties& properties,
                                                                      const std::optional<std::string>& region,
                                                                      s3::Environment env, VolumeRuntime& runtime);

}  // namespace kb::backend
