#pragma once
// Storages made through the loaded plug-in, against the local S3 server named
// by KB_S3_ENDPOINT, KB_S3_ACCESS_KEY and KB_S3_SECRET_KEY.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_runtime.hpp"
#include "host/loader.hpp"
#include "src/backend/bucket.hpp"
#include "tests/support/log_capture.hpp"

namespace kb::test {

struct LocalStore {
  std::string endpoint, access_key, secret_key;
  // Absent when the environment names no server.
  static std::optional<LocalStore> from_env();
};

// A bucket name no other test process uses.
std::string unique_bucket(const std::string& tag);

struct StorageOptions {
  std::string key_expr = "demo/**";
  std::optional<std::string> strip_prefix = std::string("demo");
  nlohmann::json properties = nlohmann::json::object();  // merged over bucket and keys
};

// One loaded plug-in and one volume on the local server. Release storages
// before the fixture.
class PluginFixture {
 public:
  explicit PluginFixture(LocalStore s3);
  ~PluginFixture();

  Result<std::unique_ptr<host::Storage>> create_storage(const std::string& bucket,
                                                        StorageOptions options = {});
  // A bucket handle of the plug-in's own kind, for writing or checking objects directly.
  backend::Bucket direct_bucket(const std::string& name) const;

  Result<host::InsertionOutcome> put(host::Storage& storage, const std::string& key,
                                     const std::string& payload, Encoding encoding);
  Result<host::InsertionOutcome> remove(host::Storage& storage, const std::string& key);
  Result<std::vector<Sample>> query(host::Storage& storage, const std::string& key_expr);
  // Object names of the bucket, or the listing's error (e.g. no such bucket).
  Result<std::vector<std::string>> object_names(const std::string& bucket);

  const LocalStore& s3() const { return s3_; }
  host::HostRuntime& runtime() { return *runtime_; }

 private:
  LocalStore s3_;
  std::optional<host::PluginLibrary> library_;
  std::unique_ptr<host::Volume> volume_;
  std::unique_ptr<host::HostRuntime> runtime_;
};

// Waits, within a generous bound, until `records` holds a record starting
// with `prefix` (closing tasks run after the release returns); gives it.
std::optional<LogRecord> wait_for_record(const LogCapture& records, const std::string& prefix);

// The payload of a sample as text.
std::string payload_text(const Sample& sample);

}  // namespace kb::test

// Skips the test when no local S3 server is configured.
#define KB_REQUIRE_LOCAL_S3(var)                                              \
  auto var##_opt = ::kb::test::LocalStore::from_env();                           \
  if (!var##_opt) GTEST_SKIP() << "KB_S3_ENDPOINT is not set (run through scripts/with-rgw.sh)"; \
  ::kb::test::LocalStore var = *var##_opt
