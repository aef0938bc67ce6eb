#pragma once
// The sources that ask an endpoint: the container endpoint (ECS tasks, EKS
// Pod Identity), EC2 instance metadata (IMDSv2) and STS's
// AssumeRoleWithWebIdentity (EKS service accounts).

#include <memory>
#include <optional>
#include <string>

#include "src/s3/credentials/endpoint_fetch.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (on 169.254.170.2) or _FULL_URI,
// with AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN as Authorization.
class ContainerSource final : public CredentialsSource {
 public:
  ContainerSource(Environment env, std::shared_ptr<Transport> transport, EndpointLimits limits = {})
      : env_(std::move(env)), transport_(std::move(transport)), limits_(limits) {}
  std::string_view name() const override { return "container endpoint"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
  std::shared_ptr<Transport> transport_;
  EndpointLimits limits_;
};

// Whether a full URI may receive the authorization token: https, or plain
// http only to a loopback address or the platforms' link-local endpoints.
bool container_uri_allowed(std::string_view url);

// IMDSv2: a session token, then the role's name, then its credentials.
// AWS_EC2_METADATA_DISABLED=true turns it off; AWS_EC2_METADATA_SERVICE_ENDPOINT
// replaces http://169.254.169.254.
class InstanceMetadataSource final : public CredentialsSource {
 public:
  InstanceMetadataSource(Environment env, std::shared_ptr<Transport> transport, EndpointLimits limits = {})
      : env_(std::move(env)), transport_(std::move(transport)), limits_(limits) {}
  std::string_view name() const override { return "instance metadata"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
  std::shared_ptr<Transport> transport_;
  EndpointLimits limits_;
};

// AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME, exchanged
// at `sts_url` (else AWS_ENDPOINT_URL_STS, else the region's STS endpoint).
class WebIdentitySource final : public CredentialsSource {
 public:
  WebIdentitySource(Environment env, std::shared_ptr<Transport> transport, std::optional<std::string> sts_url,
                    std::string region, EndpointLimits limits = {})
      : env_(std::move(env)), transport_(std::move(transport)), sts_url_(std::move(sts_url)),
        region_(std::move(region)), limits_(limits) {}
  std::string_view name() const override { return "web identity"; }
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  Environment env_;
  std::shared_ptr<Transport> transport_;
  std::optional<std::string> sts_url_;
  std::string region_;
  EndpointLimits limits_;
};

}  // namespace kb::s3
