/*
 * Reads the test server's address and keys from the environment, and makes up bucket names.
 */
#include "tests/support/rgw_env.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace kb::test {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

s3::Credentials RgwEnv::credentials() const {
  return s3::Credentials{access_key, s3::SecretString(secret_key), std::nullopt, "test"};
}

std::optional<RgwEnv> rgw_env() {
  RgwEnv env{env_or_empty("KB_S3_ENDPOINT"), env_or_empty("KB_S3_ACCESS_KEY"), env_or_empty("KB_S3_SECRET_KEY")};
  // An endpoint set to an empty string counts as unset too.
  if (env.endpoint.empty()) return std::nullopt;
  return env;
}

std::string fresh_bucket_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The counter separates names within a process, the pid those of processes running together, and
  // the clock those of runs that get the same pid again.
  return fmt::format("{}-{}-{}-{}", prefix, ::getpid(), ++counter,
                     std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

}  // namespace kb::test
