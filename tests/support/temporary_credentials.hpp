#pragma once
// Temporary credentials for tests: issued by the local gateway's STS, and
// handed out by a fake credentials endpoint (instance metadata, container
// endpoint, STS) that counts how often it was asked.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/zresult.hpp"
#include "src/s3/credentials.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/s3_plugin_fixture.hpp"

namespace kb::test {

// A form POSTed to the local gateway's IAM or STS API ("iam", "sts"), signed
// with its user's keys; the answer's body.
Result<std::string> gateway_post(const LocalStore& s3, const std::string& service,
                                 const std::vector<std::pair<std::string, std::string>>& form);

// GetSessionToken of the local gateway's user, signed with its keys.
Result<s3::Credentials> gateway_session_credentials(const LocalStore& s3);

// "2026-12-25T14:38:34Z" of a time point.
std::string iso8601(std::chrono::system_clock::time_point t);

enum class EndpointKind { InstanceMetadata, Container, WebIdentitySts };

// Serves IMDSv2 (token, role, credentials), the container endpoint (one
// path, an Authorization header) or STS AssumeRoleWithWebIdentity, each
// answer valid for `lifetime` from the moment it is given.
class FakeCredentialsEndpoint {
 public:
  static constexpr const char* kRole = "kb-test-role";
  static constexpr const char* kContainerPath = "/v2/credentials/kb";
  static constexpr const char* kAuthorization = "kb-container-token";

  FakeCredentialsEndpoint(EndpointKind kind, std::function<Result<s3::Credentials>()> issue,
                          std::chrono::seconds lifetime);
  std::string endpoint() const { return server_.endpoint(); }
  FakeStoreServer& server() { return server_; }
  // Credentials handed out (one per renewal).
  int fetches() const { return fetches_->load(); }
  // From now on every request hangs (or fails with `status`).
  void hang();
  void fail_with(int status);

 private:
  FakeStoreServer server_;
  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failing_status_ = std::make_shared<std::atomic<int>>(0);
};

// Sets environment variables for a scope and restores them after; also
// clears every AWS_ variable the chain reads, so the host's own do not leak in.
class ScopedAwsEnvironment {
 public:
  explicit ScopedAwsEnvironment(std::map<std::string, std::string> values);
  ~ScopedAwsEnvironment();
  ScopedAwsEnvironment(const ScopedAwsEnvironment&) = delete;
  ScopedAwsEnvironment& operator=(const ScopedAwsEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kb::test
