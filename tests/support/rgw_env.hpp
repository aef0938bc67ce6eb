#pragma once
// The local S3 server that scripts/with-rgw.sh exported to the tests.

#include <optional>
#include <string>

#include "src/s3/credentials.hpp"

namespace kb::test {

struct RgwEnv {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string access_key;
  std::string secret_key;

  s3::Credentials credentials() const;
};

// Absent when the tests run without the server (KB_S3_ENDPOINT unset).
std::optional<RgwEnv> rgw_env();

// A bucket name no other test or earlier run uses: PREFIX-PID-COUNTER-CLOCK.
std::string fresh_bucket_name(const std::string& prefix);

}  // namespace kb::test
