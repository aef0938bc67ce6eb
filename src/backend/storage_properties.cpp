#include "src/backend/storage_properties.hpp"

#include "src/backend/bucket_name.hpp"
#include "src/backend/private_conf.hpp"

namespace kb::backend {
namespace {

constexpr const char* kProviderName = "korvo-s3-backend";

// The storage's own public entry `key`, if any.
const nlohmann::json* property(const host::StorageConfig& config, const char* key) {
  if (!config.volume_cfg.is_object()) return nullptr;
  auto it = config.volume_cfg.find(key);
  return it == config.volume_cfg.end() ? nullptr : &*it;
}

}  // namespace

Result<s3::Credentials> S3Config::load_credentials(const host::StorageConfig& config) {
  if (!config.volume_cfg.is_object()) {
    return KB_FAIL("Couldn't retrieve private properties of the storage from json5 config file.");
  }
  auto access_key = get_private_conf(config.volume_cfg, "access_key");
  if (!access_key) return KB_FAIL("Could not load '{}': {}", "access_key", access_key.error());
  if (!*access_key) return KB_FAIL("Property '{}' needs to be of specified!", "access_key");

  auto secret_key = get_private_conf(config.volume_cfg, "secret_key");
  if (!secret_key) return fail(std::move(secret_key.error()));
  if (!*secret_key) return KB_FAIL("Property '{}' needs to be of specified!", "secret_key");

  return s3::Credentials{std::move(**access_key), s3::SecretString(std::move(**secret_key)), std::nullopt,
                     kProviderName};
}

Result<std::optional<std::string>> S3Config::load_path_prefix(const host::StorageConfig& config) {
  if (!config.strip_prefix) return std::nullopt;
  std::string_view prefix = config.strip_prefix->as_str();
  // A text test, not a chunk test: "demo/ex" strips "demo/example/**".
  if (!config.key_expr.as_str().starts_with(prefix)) {
    return KB_FAIL("The specified \"strip_prefix={}\" is not a prefix of \"key_expr={}\"", prefix,
                   config.key_expr.as_str());
  }
  return std::string(prefix);
}

Result<std::string> S3Config::load_bucket_name(const host::StorageConfig& config) {
  const nlohmann::json* bucket = property(config, "bucket");
  if (bucket == nullptr || !bucket->is_string()) {
    return KB_FAIL("Property '{}' was not specified!", "bucket");
  }
  const auto& name = bucket->get_ref<const std::string&>();
  if (auto valid = check_bucket_name(name); !valid) return fail(std::move(valid.error()));
  return name;
}

Result<bool> S3Config::is_read_only(const host::StorageConfig& config) {
  const nlohmann::json* read_only = property(config, "read_only");
  if (read_only == nullptr) return false;
  if (!read_only->is_boolean()) {
    return KB_FAIL(
        "Optional property `{}` of s3 storage \n"
        "                    configurations must be a boolean",
        "read_only");
  }
  return read_only->get<bool>();
}

Result<OnClosure> S3Config::load_on_closure(const host::StorageConfig& config) {
  const nlohmann::json* on_closure = property(config, "on_closure");
  if (on_closure == nullptr) return OnClosure::DoNothing;
  if (on_closure->is_string()) {
    const auto& text = on_closure->get_ref<const std::string&>();
    if (text == "do_nothing") return OnClosure::DoNothing;
    if (text == "destroy_bucket") return OnClosure::DestroyBucket;
  }
  return KB_FAIL(
      "Optional property `{}` of S3 storage\n"
      "            configurations must be either \"do_nothing\" (default) or \"destroy_bucket\"",
      "on_closure");
}

bool S3Config::reuse_bucket_is_enabled(const host::StorageConfig& config) {
  const nlohmann::json* reuse = property(config, "reuse_bucket");
  return reuse != nullptr && reuse->is_boolean() && reuse->get<bool>();
}

Result<S3Config> S3Config::create(const host::StorageConfig& config) {
  auto credentials = load_credentials(config);
  if (!credentials) return fail(std::move(credentials.error()));
  auto path_prefix = load_path_prefix(config);
  if (!path_prefix) return fail(std::move(path_prefix.error()));
  auto bucket = load_bucket_name(config);
  if (!bucket) return fail(std::move(bucket.error()));
  auto read_only = is_read_only(config);
  if (!read_only) return fail(std::move(read_only.error()));
  auto on_closure = load_on_closure(config);
  if (!on_closure) return fail(std::move(on_closure.error()));

  return S3Config{
      .credentials = std::make_shared<const s3::Credentials>(std::move(*credentials)),
      .bucket = std::move(*bucket),
      .path_prefix = std::move(*path_prefix),
      .read_only = *read_only,
      .on_closure = *on_closure,
      .reuse_bucket = reuse_bucket_is_enabled(config),
      .admin_status = config.to_json_value(),
  };
}

}  // namespace kb::backend
