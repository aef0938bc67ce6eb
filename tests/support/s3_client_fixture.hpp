#pragma once
// A bucket handle on a scripted fake S3 server, and XML answers to script it with.

#include <optional>
#include <string>
#include <vector>

#include "host/host_runtime.hpp"
#include "src/backend/bucket.hpp"
#include "tests/support/fake_s3_server.hpp"

namespace kb::test {

// A ListObjectsV2 page; an absent key gives a <Contents> without <Key>.
std::string list_page_xml(const std::vector<std::optional<std::string>>& keys,
                          std::optional<std::string> next_token = std::nullopt);
std::string error_xml(const std::string& code, const std::string& message);
// A DeleteObjects answer: `deleted` as deleted, `failed` with code AccessDenied.
std::string delete_result_xml(const std::vector<std::string>& deleted,
                              const std::vector<std::string>& failed = {});

// Credentials that only the fake server sees.
s3::Credentials fake_credentials();

struct FakeBucket {
  explicit FakeBucket(std::optional<std::string> region = std::string("us-east-1"),
                      std::string name = "b");
  FakeStoreServer server;
  backend::Bucket bucket;
  host::HostRuntime runtime;

  template <class T>
  Result<T> run(asio::awaitable<Result<T>> op) {
    return runtime.run(std::move(op));
  }
};

}  // namespace kb::test
