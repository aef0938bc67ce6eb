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
  std::string text(kMaxProfileFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return KB_FAIL("{}: cannot be read", path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxProfileFileBytes) {
    return KB_FAIL("{}: larger than {} bytes", path, kMaxProfileFileBytes);
  }
  return std::optional<std::string>(std::move(text));
}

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
  if (!id && !secret) co_return plain_error("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  if (!id || !secret) co_return plain_error("only one of AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY is set");
  auto token = non_empty(env_, "AWS_SESSION_TOKEN");
  auto checked = checked_credentials(*id, *secret, token ? std::optional<std::string_view>(*token) : std::nullopt,
                                     std::nullopt, name());
  if (!checked) co_return plain_error(fmt::format("the environment's keys: {}", checked.error().to_string()));
  co_return std::move(*checked);
}

asio::awaitable<Result<TimedCredentials>> SharedFilesSource::fetch() {
  const std::string profile = profile_ ? *profile_ : non_empty(env_, "AWS_PROFILE").value_or("default");
  Profile merged;
  std::vector<std::string> read;
  // The config file first, so the credentials file's keys replace its own.
  for (const auto& [variable, relative, kind] :
       {std::tuple{"AWS_CONFIG_FILE", ".aws/config", ProfileFileKind::Config},
        std::tuple{"AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials", ProfileFileKind::Credentials}}) {
    auto path = file_path(env_, variable, relative);
    if (!path) continue;
    auto text = read_small_file(*path);
    KB_CO_TRY(text);
    if (!*text) continue;
    auto profiles = parse_profile_file(**text, kind);
    if (!profiles) co_return plain_error(fmt::format("{}: {}", *path, profiles.error().to_string()));
    read.push_back(*path);
    if (auto it = profiles->find(profile); it != profiles->end()) {
      for (auto& [key, value] : it->second) merged[key] = value;
    }
  }
  if (read.empty()) co_return plain_error("no credentials or config file exists");
  auto id = merged.find("aws_access_key_id");
  auto secret = merged.find("aws_secret_access_key");
  if (id == merged.end() || secret == merged.end()) {
    const bool assumes = merged.contains("role_arn") || merged.contains("credential_process") ||
                         merged.contains("sso_session") || merged.contains("sso_start_url");
    co_return plain_error(fmt::format(
        "profile '{}' has no aws_access_key_id and aws_secret_access_key in {}{}", profile,
        fmt::join(read, " or "),
        assumes ? " (role_arn, credential_process and SSO profiles are not supported: give the keys)" : ""));
  }
  std::optional<std::string_view> token;
  if (auto t = merged.find("aws_session_token"); t != merged.end()) token = t->second;
  auto checked = checked_credentials(id->second, secret->second, token, std::nullopt, name());
  if (!checked) co_return plain_error(fmt::format("profile '{}': {}", profile, checked.error().to_string()));
  co_return std::move(*checked);
}

}  // namespace kb::s3
