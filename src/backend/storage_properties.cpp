/*
 * Turns a storage's JSON configuration into checked StorageProperties, or into an error for the
 * first setting that does not pass. StorageProperties::create drives the loaders in a fixed order:
 * the choice of credentials comes first, and the spool check needs the read-only flag read before
 * it. Plain settings are looked up by property(), while keys that may be private or public go
 * through get_private_conf, which warns when one is exposed. The masked renderings work on copies,
 * so the configuration keeps its real keys for the loaders.
 */
#include "src/backend/storage_properties.hpp"

#include <variant>

#include "host/private_lookup.hpp"
#include "model/redaction.hpp"
#include "src/backend/bucket_name.hpp"
#include "src/log/log.hpp"
#include "src/s3/credentials.hpp"

namespace kb::backend {
namespace {

constexpr const char* kProviderName = "korvo-s3-backend";

// The storage's own public entry `key`, if any.
const nlohmann::json* property(const host::StorageConfig& config, const char* key) {
  if (!config.volume_cfg.is_object()) return nullptr;
  auto it = config.volume_cfg.find(key);
  // The pointer leads into `config`, so it is good only while that lives unchanged. A key set to
  // JSON null still counts as present: `env_auth: null` gives a non-null pointer and then fails
  // the boolean check.
  return it == config.volume_cfg.end() ? nullptr : &*it;
}

// Credentials given publicly are still secrets: renderings never show them.
constexpr std::string_view kSecretProperties[] = {"access_key", "secret_key", "session_token"};

// Replaces values in place whatever their type, and adds no key that was absent. Callers pass a
// copy, never the live configuration.
void mask_public_secrets(nlohmann::json& properties) {
  if (!properties.is_object()) return;
  for (std::string_view key : kSecretProperties) {
    auto it = properties.find(key);
    if (it != properties.end()) *it = std::string(kRedactionMask);
  }
}

}  // namespace

Result<s3::Credentials> StorageProperties::load_credentials(const host::StorageConfig& config) {
  if (!config.volume_cfg.is_object()) {
    return KB_FAIL("Couldn't retrieve private properties of the storage from json5 config file.");
  }
  // The answer has two layers: a failed Result means a value that is not a string, an empty
  // optional means no value at all. Either one ends the load for the two keys.
  auto access_key = get_private_conf(config.volume_cfg, "access_key");
  if (!access_key) return KB_FAIL("Could not load '{}': {}", "access_key", access_key.error());
  if (!*access_key) return KB_FAIL("Property '{}' needs to be of specified!", "access_key");

  auto secret_key = get_private_conf(config.volume_cfg, "secret_key");
  KB_TRY(secret_key);
  if (!*secret_key) return KB_FAIL("Property '{}' needs to be of specified!", "secret_key");

  // Temporary credentials (from STS) come with a token that every request carries.
  auto session_token = get_private_conf(config.volume_cfg, "session_token");
  KB_TRY(session_token);
  std::optional<s3::SecretString> token;
  // The token alone may be missing: it then stays nullopt and the credentials are built without
  // it.
  if (*session_token) token.emplace(std::move(**session_token));

  return s3::Credentials{std::move(**access_key), s3::SecretString(std::move(**secret_key)),
                         std::move(token), kProviderName};
}

namespace {
// Declared early because load_env_auth uses it before its definition below; the unnamed namespaces
// of one source file are a single namespace, so both name the same function.
Result<std::optional<std::string>> optional_text(const host::StorageConfig& config, const char* key);
}  // namespace

// nullopt means that fixed keys are to be loaded instead; create acts on exactly that.
Result<std::optional<EnvAuth>> StorageProperties::load_env_auth(const host::StorageConfig& config) {
  const nlohmann::json* env_auth = property(config, "env_auth");
  if (env_auth == nullptr) return std::nullopt;
  if (!env_auth->is_boolean()) {
    return KB_FAIL("Optional property `{}` of s3 storage configurations must be a boolean", "env_auth");
  }
  if (!env_auth->get<bool>()) return std::nullopt;
  // Keys given in the configuration win, as they do for the SDKs.
  for (const char* key : {"access_key", "secret_key"}) {
    // One key is enough to switch env_auth off, wherever it is given. With `env_auth: true` and
    // just an access_key, this returns nullopt, and load_credentials then fails on the missing
    // secret_key.
    if (!std::holds_alternative<host::NotFound>(host::get_private(config.volume_cfg, key))) {
      return std::nullopt;
    }
  }
  // Read only once env_auth is in force; with it off, even a non-string `profile` raises no error.
  auto profile = optional_text(config, "profile");
  KB_TRY(profile);
  auto sts_url = optional_text(config, "sts_url");
  KB_TRY(sts_url);
  return EnvAuth{std::move(*profile), std::move(*sts_url)};
}

Result<std::optional<std::string>> StorageProperties::load_path_prefix(const host::StorageConfig& config) {
  if (!config.strip_prefix) return std::nullopt;
  std::string_view prefix = config.strip_prefix->as_str();
  // A text test, not a chunk test: "demo/ex" strips "demo/example/**".
  if (!config.key_expr.as_str().starts_with(prefix)) {
    return KB_FAIL("The specified \"strip_prefix={}\" is not a prefix of \"key_expr={}\"", prefix,
                   config.key_expr.as_str());
  }
  return std::string(prefix);
}

Result<std::string> StorageProperties::load_bucket_name(const host::StorageConfig& config) {
  const nlohmann::json* bucket = property(config, "bucket");
  if (bucket == nullptr || !bucket->is_string()) {
    return KB_FAIL("Property '{}' was not specified!", "bucket");
  }
  // get_ref throws on a value of another type, so the is_string test has to come first.
  const auto& name = bucket->get_ref<const std::string&>();
  auto valid = check_bucket_name(name);
  KB_TRY(valid);
  return name;
}

Result<bool> StorageProperties::is_read_only(const host::StorageConfig& config) {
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

Result<OnClosure> StorageProperties::load_on_closure(const host::StorageConfig& config) {
  const nlohmann::json* on_closure = property(config, "on_closure");
  if (on_closure == nullptr) return OnClosure::DoNothing;
  if (on_closure->is_string()) {
    const auto& text = on_closure->get_ref<const std::string&>();
    if (text == "do_nothing") return OnClosure::DoNothing;
    if (text == "destroy_bucket") return OnClosure::DestroyBucket;
  }
  // Reached by an unknown word and by a value that is not a string alike.
  return KB_FAIL(
      "Optional property `{}` of S3 storage\n"
      "            configurations must be either \"do_nothing\" (default) or \"destroy_bucket\"",
      "on_closure");
}

// Has no way to report an error: anything but a boolean true, the string "true" included, counts
// as false.
bool StorageProperties::reuse_bucket_is_enabled(const host::StorageConfig& config) {
  const nlohmann::json* reuse = property(config, "reuse_bucket");
  return reuse != nullptr && reuse->is_boolean() && reuse->get<bool>();
}

Result<std::optional<spool::SpoolSettings>> StorageProperties::load_spool(
    const host::StorageConfig& config, bool read_only) {
  // A missing `spool` is passed on as a null pointer.
  auto settings = spool::SpoolSettings::load(property(config, "spool"));
  KB_TRY(settings);
  if (*settings && read_only) {
    return KB_FAIL("A read-only storage takes no `spool`: it has no puts or deletes to keep");
  }
  return settings;
}

Result<StorageProperties> StorageProperties::create(const host::StorageConfig& config) {
  auto env_auth = load_env_auth(config);
  KB_TRY(env_auth);
  std::shared_ptr<const s3::Credentials> fixed;
  // Exactly one of `fixed` and `env_auth` is set from here on, as load_credentials either succeeds
  // or ends the creation.
  if (!*env_auth) {
    auto credentials = load_credentials(config);
    KB_TRY(credentials);
    fixed = std::make_shared<const s3::Credentials>(std::move(*credentials));
  }
  auto path_prefix = load_path_prefix(config);
  KB_TRY(path_prefix);
  auto bucket = load_bucket_name(config);
  KB_TRY(bucket);
  auto read_only = is_read_only(config);
  KB_TRY(read_only);
  auto on_closure = load_on_closure(config);
  KB_TRY(on_closure);
  auto spool = load_spool(config, *read_only);
  KB_TRY(spool);

  // The status is rendered once, here; get_admin_status later hands out copies of it.
  return StorageProperties{
      .credentials = std::move(fixed),
      .env_auth = std::move(*env_auth),
      .bucket = std::move(*bucket),
      .path_prefix = std::move(*path_prefix),
      .read_only = *read_only,
      .on_closure = *on_closure,
      .reuse_bucket = reuse_bucket_is_enabled(config),
      .spool = std::move(*spool),
      .admin_status = masked_status(config),
  };
}

namespace {

// Merges several lambdas into one visitor. The using-declaration brings every call operator into
// one overload set, and std::visit will not compile if an alternative has no match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// `value` must not be null. The error names the key but not the value, which may be a secret.
Result<std::string> as_text(const nlohmann::json* value, std::string_view key) {
  if (!value->is_string()) return KB_FAIL("Optional property `{}` must be a string", key);
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const host::StorageConfig& config, const char* key) {
  const nlohmann::json* value = property(config, key);
  if (value == nullptr) return std::nullopt;
  auto text = as_text(value, key);
  KB_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

void warn_public(std::string_view key) {
  KB_WARN(log::config(),
          "Value \"{}\" is given for `{}` publicly (i.e. is visible by anyone who can fetch\n"
          "                the router configuration). You may want to replace `{}: \"{}\"` with "
          "`private: \n"
          "                {{{}: \"{}\"}}`",
          kRedactionMask, key, key, kRedactionMask, key, kRedactionMask);
}

// `same` tells the reader whether the two values agree without showing either.
void warn_both(std::string_view key, bool same) {
  KB_WARN(log::config(),
          "Value \"{}\" is given for `{}` publicly, but a private value also exists. \n"
          "                The private value will be used, but the public value, which is {} "
          "the same as\n"
          "                 the private one, will still be visible in configurations.",
          kRedactionMask, key, same ? "" : "not ");
}

}  // namespace

nlohmann::json masked_status(const host::StorageConfig& config) {
  nlohmann::json out = config.to_json_value();
  // The rendering keeps the storage's own properties under "volume", so the masking starts there
  // and not at the top.
  if (auto volume = out.find("volume"); volume != out.end()) mask_public_secrets(*volume);
  return out;
}

// create_storage logs this before the configuration is checked, so volume_cfg may not even be an
// object here; the masking then leaves it alone.
std::string masked_debug_string(const host::StorageConfig& config) {
  host::StorageConfig masked = config;
  mask_public_secrets(masked.volume_cfg);
  return masked.debug_string();
}

Result<std::optional<std::string>> get_private_conf(const nlohmann::json& object,
                                                    std::string_view key) {
  using Out = Result<std::optional<std::string>>;
  // Each lambda spells out its return type because std::visit needs the same one from all of them.
  return std::visit(Overloaded{
                        [](host::NotFound) -> Out { return std::nullopt; },
                        [&](host::Private p) -> Out { return as_text(p.value, key); },
                        [&](host::Public p) -> Out {
                          auto text = as_text(p.value, key);
                          KB_TRY(text);
                          warn_public(key);
                          return std::move(*text);
                        },
                        [&](host::Both b) -> Out {
                          // Both values must be strings, even though only the private one is
                          // returned: a public number beside a valid private key is an error.
                          auto public_text = as_text(b.public_value, key);
                          KB_TRY(public_text);
                          auto private_text = as_text(b.private_value, key);
                          KB_TRY(private_text);
                          warn_both(key, *public_text == *private_text);
                          return std::move(*private_text);
                        },
                    },
                    host::get_private(object, key));
}

}  // namespace kb::backend
