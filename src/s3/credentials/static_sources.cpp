/*
 * Finds keys kept on the host, in environment variables or in profile files, and passes them
 * through checked_credentials before returning them. For files, the config and credentials files
 * are parsed on each fetch, the chosen profile is merged from both, and its own keys are returned
 * if it has the pair. Otherwise a role_arn with a source_profile leads to one AssumeRole call,
 * signed with the source profile's keys. What cannot be resolved ends in an error that names the
 * profile.
 */
#include "src/s3/credentials/static_sources.hpp"

#include <fstream>

#include <fmt/format.h>

#include "src/s3/credentials/answer_checks.hpp"
#include "src/s3/credentials/profile_file.hpp"

namespace kb::s3 {
namespace {

// The files hold a few profiles; a bigger one is not such a file.
constexpr std::size_t kMaxProfileFileBytes = 1024 * 1024;

// None when the file does not exist.
Result<std::optional<std::string>> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<std::string>{};
  // One byte of room beyond the limit tells a full file from an oversized one: 1048576 bytes pass,
  // while a longer file yields 1048577 and is refused without reading the rest.
  std::string text(kMaxProfileFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means the read itself failed.
  if (in.bad()) return KB_FAIL("{}: cannot be read", path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxProfileFileBytes) {
    return KB_FAIL("{}: larger than {} bytes", path, kMaxProfileFileBytes);
  }
  return std::optional<std::string>(std::move(text));
}

// The variable's value is taken as it is; otherwise HOME=/home/u with ".aws/config" gives
// /home/u/.aws/config. With neither set there is no path, and read_profile_files skips that file.
std::optional<std::string> file_path(const Environment& env, std::string_view variable,
                                     std::string_view home_relative) {
  if (auto path = non_empty(env, variable)) return path;
  auto home = non_empty(env, "HOME");
  if (!home) return std::nullopt;
  return fmt::format("{}/{}", *home, home_relative);
}

}  // namespace

asio::awaitable<Result<TimedCredentials>> EnvironmentSource::fetch() {
  auto id = non_empty(env_, "AWS_ACCESS_KEY_ID");
  auto secret = non_empty(env_, "AWS_SECRET_ACCESS_KEY");
  // An unset pair and a half-set pair get different errors, so a forgotten variable is not
  // mistaken for an unused source. Empty counts as unset.
  if (!id && !secret) co_return plain_error("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  if (!id || !secret) co_return plain_error("only one of AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY is set");
  auto token = non_empty(env_, "AWS_SESSION_TOKEN");
  auto checked = checked_credentials(*id, *secret, token ? std::optional<std::string_view>(*token) : std::nullopt,
                                     std::nullopt, name());
  if (!checked) co_return plain_error(fmt::format("the environment's keys: {}", checked.error().to_string()));
  co_return std::move(*checked);
}

namespace {

struct ProfileFiles {
  std::vector<std::pair<ProfileFileKind, Profiles>> files;  // config first, so credentials win
  std::vector<std::string> paths;

  // Merges key by key, not profile by profile: with region in the config file and
  // aws_access_key_id in both, the result has the config's region and the credentials file's id.
  // An unknown name gives an empty profile.
  Profile merged(std::string_view name) const {
    Profile out;
    for (const auto& [kind, profiles] : files) {
      if (auto it = profiles.find(name); it != profiles.end()) {
        for (const auto& [key, value] : it->second) out[key] = value;
      }
    }
    return out;
  }
};

Result<ProfileFiles> read_profile_files(const Environment& env) {
  ProfileFiles out;
  for (const auto& [variable, relative, kind] :
       {std::tuple{"AWS_CONFIG_FILE", ".aws/config", ProfileFileKind::Config},
        std::tuple{"AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials", ProfileFileKind::Credentials}}) {
    auto path = file_path(env, variable, relative);
    if (!path) continue;
    auto text = read_small_file(*path);
    KB_TRY(text);
    // A missing file is skipped, but one that is too large or does not parse fails the whole read,
    // even if the other file holds the keys.
    if (!*text) continue;
    auto profiles = parse_profile_file(**text, kind);
    if (!profiles) return KB_FAIL("{}: {}", *path, profiles.error().to_string());
    out.files.emplace_back(kind, std::move(*profiles));
    out.paths.push_back(*path);
  }
  if (out.paths.empty()) return plain_error("no credentials or config file exists");
  return out;
}

// The view points into `profile`, which must outlive it. Unlike non_empty, a key with an empty
// value counts as present.
std::optional<std::string_view> value_of(const Profile& profile, std::string_view key) {
  auto it = profile.find(key);
  if (it == profile.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The keys of `profile`; none when it has none.
Result<std::optional<TimedCredentials>> profile_keys(const Profile& profile, std::string_view name,
                                                     std::string_view provider) {
  auto id = value_of(profile, "aws_access_key_id");
  auto secret = value_of(profile, "aws_secret_access_key");
  // An id without a secret, or the reverse, counts as no keys, so fetch() goes on to look for a
  // role.
  if (!id || !secret) return std::optional<TimedCredentials>{};
  auto checked = checked_credentials(*id, *secret, value_of(profile, "aws_session_token"), std::nullopt, provider);
  if (!checked) return KB_FAIL("profile '{}': {}", name, checked.error().to_string());
  return std::optional<TimedCredentials>(std::move(*checked));
}

}  // namespace

asio::awaitable<Result<TimedCredentials>> SharedFilesSource::fetch() {
  const std::string name_of_profile = profile_ ? *profile_ : non_empty(env_, "AWS_PROFILE").value_or("default");
  auto files = read_profile_files(env_);
  KB_CO_TRY(files);
  const Profile profile = files->merged(name_of_profile);
  auto keys = profile_keys(profile, name_of_profile, name());
  KB_CO_TRY(keys);
  if (*keys) co_return std::move(**keys);

  auto role_arn = value_of(profile, "role_arn");
  auto source_profile = value_of(profile, "source_profile");
  // Without a transport (the constructor's default) STS cannot be reached, so a role profile falls
  // through to the closing error.
  if (role_arn && source_profile && transport_) {
    // One level: the source profile's own keys sign the AssumeRole.
    const std::string source_name(*source_profile);
    auto source = profile_keys(files->merged(source_name), source_name, name());
    KB_CO_TRY(source);
    if (!*source) {
      co_return plain_error(fmt::format("profile '{}': its source_profile '{}' has no aws_access_key_id and "
                                        "aws_secret_access_key (chained roles are not supported)",
                                        name_of_profile, source_name));
    }
    const std::string region(value_of(profile, "region").value_or(""));
    // Action stays first because call_sts takes its label for errors from there. RoleSessionName
    // stays last because the next statement fills an empty one through back(); optional fields are
    // appended after that.
    StsForm form{{"Action", "AssumeRole"},
                 {"Version", "2011-06-15"},
                 {"RoleArn", std::string(*role_arn)},
                 {"RoleSessionName", std::string(value_of(profile, "role_session_name").value_or(""))}};
    if (form.back().second.empty()) form.back().second = default_session_name();
    if (auto duration = value_of(profile, "duration_seconds")) form.emplace_back("DurationSeconds", std::string(*duration));
    if (auto external = value_of(profile, "external_id")) form.emplace_back("ExternalId", std::string(*external));
    std::string url = sts_url(env_, sts_, region);
    // Falls back in the same order as sts_url, so that the signature's region matches the regional
    // host: with no region in the profile and AWS_REGION=eu-west-1, both use eu-west-1. If all are
    // empty, call_sts signs for us-east-1.
    std::string signing_region = region.empty() ? non_empty(env_, "AWS_REGION").value_or(sts_.region) : region;
    // The signer is passed as a pointer into `source`, which lives in this coroutine's frame until
    // the call has finished.
    auto assumed = co_await call_sts(*transport_, std::move(url), std::move(form), &(*source)->credentials,
                                     std::move(signing_region), name());
    if (!assumed) {
      co_return plain_error(fmt::format("profile '{}': {}", name_of_profile, assumed.error().to_string()));
    }
    co_return std::move(*assumed);
  }
  // Affects only the wording of the error. A role_arn that gets here lacks its source_profile or
  // the transport.
  const bool unsupported = profile.contains("role_arn") || profile.contains("credential_process") ||
                           profile.contains("sso_session") || profile.contains("sso_start_url");
  co_return plain_error(fmt::format(
      "profile '{}' has no aws_access_key_id and aws_secret_access_key in {}{}", name_of_profile,
      fmt::join(files->paths, " or "),
      unsupported ? " (of the other kinds, only role_arn with source_profile is supported: "
                    "credential_source, credential_process and SSO are not)"
                  : ""));
}

}  // namespace kb::s3
