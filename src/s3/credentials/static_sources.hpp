#pragma once
// The sources of keys kept on the host: the process environment, and the
// shared credentials and config files (which reach STS only for a profile
// that assumes a role).

#include <memory>
#include <optional>
#include <string>

#include "src/s3/credentials/source.hpp"
#include "src/s3/credentials/sts_request.hpp"
#include "src/s3/transport.hpp"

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
// (else ~/.aws/config), the credentials file winning for a key in both: its
// keys, or with `role_arn` and `source_profile` the role assumed (STS
// AssumeRole) with the source profile's keys.
class SharedFilesSource final : public CredentialsSource {
 public:
  SharedFilesSource(Environment env, std::optional<std::string> profile, std::shared_ptr<Transport> transport = nullptr,
                    StsTarget sts = {})
      : env_(std::move(env)), profile_(std::move(profile)), transport_(std::move(transport)), sts_(std::move(sts)) {}
  std::string_view name() const override { return "shared files"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
  std::optional<std::string> profile_;
  std::shared_ptr<Transport> transport_;
  StsTarget sts_;
};

}  // namespace kb::s3
