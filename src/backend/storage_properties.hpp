#pragma once
// The checked properties of one storage, read once from its StorageConfig.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/config.hpp"
#include "model/zresult.hpp"
#include "src/backend/spool/spool_settings.hpp"
#include "src/s3/credentials.hpp"

namespace kb::backend {

enum class OnClosure { DestroyBucket, DoNothing };

// `env_auth`: no keys in the configuration, the standard chain finds them.
struct EnvAuth {
  std::optional<std::string> profile;
  std::optional<std::string> sts_url;
};

struct StorageProperties {
  // Null when `env_auth` finds the credentials.
  std::shared_ptr<const s3::Credentials> credentials;
  std::optional<EnvAuth> env_auth;
  std::string bucket;
  std::optional<std::string> path_prefix;
  bool read_only = false;
  OnClosure on_closure = OnClosure::DoNothing;
  bool reuse_bucket = false;
  std::optional<spool::SpoolSettings> spool;
  nlohmann::json admin_status;

  // Checks the properties in a fixed order and gives the first error unchanged.
  static Result<StorageProperties> create(const host::StorageConfig& config);

  static Result<s3::Credentials> load_credentials(const host::StorageConfig& config);
  // None unless `env_auth` is true and neither key is given.
  static Result<std::optional<EnvAuth>> load_env_auth(const host::StorageConfig& config);
  static Result<std::optional<std::string>> load_path_prefix(const host::StorageConfig& config);
  // The entry `bucket`, refused when S3's naming rules forbid it.
  static Result<std::string> load_bucket_name(const host::StorageConfig& config);
  static Result<bool> is_read_only(const host::StorageConfig& config);
  static Result<OnClosure> load_on_closure(const host::StorageConfig& config);
  static bool reuse_bucket_is_enabled(const host::StorageConfig& config);
  // The entry `spool`, refused on a read-only storage.
  static Result<std::optional<spool::SpoolSettings>> load_spool(const host::StorageConfig& config,
                                                                bool read_only);
};

// The storage's configuration as its status shows it: without `private`, and
// with the credentials given publicly masked.
nlohmann::json masked_status(const host::StorageConfig& config);
// The diagnostic rendering of the configuration, the credentials masked
// wherever they are given.
std::string masked_debug_string(const host::StorageConfig& config);

// A text property that may be given publicly or under `private`, with a
// warning when it is visible publicly. None when neither form is present;
// when both are, the private text wins.
Result<std::optional<std::string>> get_private_conf(const nlohmann::json& object,
                                                    std::string_view key);

}  // namespace kb::backend
