#pragma once
// The sources that need no network: the process environment and the shared
// credentials and config files.

#include <optional>
#include <string>

#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.
class EnvironmentSource final : public CredentialsSource {
 public:
  explicit EnvironmentSource(Environment env) : env_(std::move(env)) {}
  std::string_view name() const override { return "environment"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
};

// The profile `profile` (else AWS_PROFILE, else "default") of
// AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/credentials) and AWS_CONFIG_FILE
// (else ~/.aws/config), the credentials file winning for a key in both.
class SharedFilesSource final : public CredentialsSource {
 public:
  SharedFilesSource(Environment env, std::optional<std::string> profile)
      : env_(std::move(env)), profile_(std::move(profile)) {}
  std::string_view name() const override { return "shared files"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
  std::optional<std::string> profile_;
};

}  // namespace kb::s3
