/*
 * Drives the plug-in through its host interface against a local S3 server. The constructor opens
 * the library, makes a volume and then a runtime; storages come from that volume, and put, remove
 * and query run their operations on the runtime. direct_bucket and object_names go round the
 * plug-in, so a test can compare what it stored with what the server holds.
 */
#include "tests/support/s3_plugin_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/zslice.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {

std::optional<LocalStore> LocalStore::from_env() {
  const char* endpoint = std::getenv("KB_S3_ENDPOINT");
  const char* access = std::getenv("KB_S3_ACCESS_KEY");
  const char* secret = std::getenv("KB_S3_SECRET_KEY");
  // Empty keys are accepted as long as they are set, but an empty endpoint counts as no server.
  if (!endpoint || !*endpoint || !access || !secret) return std::nullopt;
  return LocalStore{endpoint, access, secret};
}

std::string unique_bucket(const std::string& tag) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The mask keeps the low 24 bits of the clock, at most six hex digits: tag "put" in process 4242
  // may give "kb-put-4242-0-1a2b3c".
  return fmt::format("kb-{}-{}-{}-{:x}", tag, ::getpid(), counter++, now & 0xffffff);
}

PluginFixture::PluginFixture(LocalStore s3) : s3_(std::move(s3)) {
  auto library = host::PluginLibrary::open(KB_PLUGIN_PATH);
  if (!library) {
    ADD_FAILURE() << library.error().to_string();
    // A constructor cannot return an error, so the failure is recorded and runtime_ stays unset;
    // the methods that run operations need it.
    return;
  }
  library_.emplace(std::move(*library));
  host::VolumeConfig volume_config{.name = "s3"};
  volume_config.properties = {{"url", s3_.endpoint}, {"region", "us-east-1"}};
  auto volume = library_->create_volume()(std::move(volume_config));
  if (!volume) {
    ADD_FAILURE() << volume.error().to_string();
    return;
  }
  volume_ = std::move(*volume);
  runtime_ = std::make_unique<host::HostRuntime>(4);
}

PluginFixture::~PluginFixture() {
  // The runtime goes before the volume whose operations it runs. Both are gone before library_,
  // which is destroyed only after this body, so the volume's code is still there for its
  // destructor.
  runtime_.reset();
  volume_.reset();
}

Result<std::unique_ptr<host::Storage>> PluginFixture::create_storage(const std::string& bucket,
                                                                     StorageOptions options) {
  nlohmann::json cfg = {{"bucket", bucket},
                        {"private", {{"access_key", s3_.access_key}, {"secret_key", s3_.secret_key}}}};
  // Replaces whole top-level entries without merging: a "private" object among the options drops
  // both default keys.
  for (auto& [k, v] : options.properties.items()) cfg[k] = v;
  return runtime_->run(volume_->create_storage(
      make_storage_config(options.key_expr, std::move(cfg), options.strip_prefix)));
}

backend::Bucket PluginFixture::direct_bucket(const std::string& name) const {
  auto bucket = backend::Bucket::create(
      s3::Credentials{s3_.access_key, s3::SecretString(s3_.secret_key), std::nullopt, "test"}, name,
      std::string("us-east-1"), s3_.endpoint, std::nullopt);
  if (!bucket) {
    ADD_FAILURE() << bucket.error().to_string();
    std::abort();
  }
  return std::move(*bucket);
}

Result<host::InsertionOutcome> PluginFixture::put(host::Storage& storage, const std::string& key,
                                                  const std::string& payload, Encoding encoding) {
  Value value{ZBuf(std::vector<std::uint8_t>(payload.begin(), payload.end())), std::move(encoding)};
  Sample sample{ke(key), std::move(value)};
  return runtime_->run(storage.on_sample(std::move(sample)));
}

Result<host::InsertionOutcome> PluginFixture::remove(host::Storage& storage, const std::string& key) {
  Sample sample{ke(key), Value{}, SampleKind::Delete};
  return runtime_->run(storage.on_sample(std::move(sample)));
}

Result<std::vector<Sample>> PluginFixture::query(host::Storage& storage, const std::string& key_expr) {
  return runtime_->query(storage, ke(key_expr), "");
}

Result<std::vector<std::string>> PluginFixture::object_names(const std::string& bucket) {
  auto direct = direct_bucket(bucket);
  auto listed = runtime_->run(direct.list_objects_in_bucket());
  if (!listed) return fail(listed.error());
  std::vector<std::string> names;
  // An object listed without a key becomes an empty name, so the count still matches the listing.
  for (const auto& o : *listed) names.push_back(o.key.value_or(""));
  return names;
}

// Polls a fresh copy of the records every 50 ms and returns the earliest one that matches. After
// 120 seconds without a match the result is empty, which the caller must check.
std::optional<LogRecord> wait_for_record(const LogCapture& records, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& r : records.records()) {
      if (r.text.starts_with(prefix)) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::string payload_text(const Sample& sample) {
  // Held in a local because both iterators below must point into the same bytes. Zero bytes in the
  // payload are kept, since the string is built from a range.
  const ContiguousBytes bytes = contiguous_bytes(sample.value.payload);
  return std::string(bytes.bytes().begin(), bytes.bytes().end());
}

}  // namespace kb::test
