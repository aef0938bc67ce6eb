// Every JSON kind for every storage property, through create_storage of the
// loaded library against a scripted store: the documented error before any
// request, or a working storage, never a crash.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_runtime.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/json_kinds.hpp"
#include "tests/support/loaded_plugin.hpp"
#include "tests/support/storage_config.hpp"

namespace kb {
namespace {

using nlohmann::json;

const json kBase = {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};

const std::string kNotObject = "Couldn't retrieve private properties of the storage from json5 config file.";
const std::string kNoAccessKey = "Property 'access_key' needs to be of specified!";
const std::string kAccessKeyKind =
    "Could not load 'access_key': Optional property `access_key` must be a string";
const std::string kSecretKeyKind = "Optional property `secret_key` must be a string";
const std::string kBucket = "Property 'bucket' was not specified!";
const std::string kReadOnly =
    "Optional property `read_only` of s3 storage \n                    configurations must be a boolean";
const std::string kOnClosure =
    "Optional property `on_closure` of S3 storage\n            configurations must be either "
    "\"do_nothing\" (default) or \"destroy_bucket\"";

std::string message_of(const Error& e) {
  const ZError* z = e.as<ZError>();
  return z != nullptr ? z->message : e.to_string();
}

class BadInputStorageProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = test::create_loaded_volume(json{{"url", server_.endpoint()}, {"region", "us-east-1"}});
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    volume_ = std::move(*v);
  }
  void TearDown() override { volume_.reset(); }

  // `error` none: a storage is made.
  void expect(const std::string& label, json volume_cfg, const std::optional<std::string>& error) {
    SCOPED_TRACE(label + ": " + volume_cfg.dump());
    const std::size_t requests_before = server_.request_count();
    auto storage = host_.run(
        volume_->create_storage(test::make_storage_config("demo/**", std::move(volume_cfg), "demo")));
    if (!error) {
      ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
      EXPECT_TRUE((*storage)->get_admin_status().is_object());
      return;
    }
    ASSERT_FALSE(storage.has_value());
    // A wrapped lookup error carries the inner error's printed form, location included.
    const std::string got = message_of(storage.error());
    EXPECT_TRUE(got == *error || got.starts_with(*error + " at ")) << got;
    EXPECT_EQ(server_.request_count(), requests_before) << "a property error must come before any request";
  }

  test::FakeStoreServer server_;  // answers every request with 200
  host::HostRuntime host_;
  std::unique_ptr<host::Volume> volume_;
};

TEST_F(BadInputStorageProperties, VolumeCfgItself) {
  for (const auto& kind : test::every_json_kind()) {
    expect("volume_cfg " + kind.name, kind.value, kind.value.is_object() ? kNoAccessKey : kNotObject);
  }
}

TEST_F(BadInputStorageProperties, Credentials) {
  for (const auto& kind : test::every_json_kind()) {
    const bool ok = kind.value.is_string();
    for (const char* key : {"access_key", "secret_key"}) {
      const std::string wrong = std::string(key) == "access_key" ? kAccessKeyKind : kSecretKeyKind;
      json private_form = kBase;
      private_form["private"][key] = kind.value;
      expect(std::string(key) + " private " + kind.name, private_form,
             ok ? std::nullopt : std::optional(wrong));

      json public_form = kBase;
      public_form["private"].erase(key);
      public_form[key] = kind.value;
      expect(std::string(key) + " public " + kind.name, public_form, ok ? std::nullopt : std::optional(wrong));
    }
  }
}

// A `private` that is not an object holds nothing: public credentials are then
// the only ones, and without them the access key is missing.
TEST_F(BadInputStorageProperties, PrivateItself) {
  for (const auto& kind : test::every_json_kind()) {
    json alone = {{"bucket", "bkt"}, {"private", kind.value}};
    expect("private alone " + kind.name, alone, kNoAccessKey);
    json with_public = alone;
    with_public["access_key"] = "AK";
    with_public["secret_key"] = "SK";
    expect("private beside public keys " + kind.name, with_public, std::nullopt);
  }
}

TEST_F(BadInputStorageProperties, BucketReadOnlyOnClosureReuseBucket) {
  for (const auto& kind : test::every_json_kind()) {
    json cfg = kBase;
    cfg["bucket"] = kind.value;
    std::optional<std::string> bucket_error;
    if (!kind.value.is_string()) bucket_error = kBucket;
    if (kind.name == "empty string") {
      bucket_error = "Bucket name '' is not valid: it must be 3 to 63 characters long";
    }
    expect("bucket " + kind.name, cfg, bucket_error);

    cfg = kBase;
    cfg["read_only"] = kind.value;
    expect("read_only " + kind.name, cfg, kind.value.is_boolean() ? std::nullopt : std::optional(kReadOnly));

    cfg = kBase;
    cfg["on_closure"] = kind.value;
    expect("on_closure " + kind.name, cfg, kOnClosure);

    cfg = kBase;
    cfg["reuse_bucket"] = kind.value;
    expect("reuse_bucket " + kind.name, cfg, std::nullopt);
  }
  for (const char* accepted : {"do_nothing", "destroy_bucket"}) {
    json cfg = kBase;
    cfg["on_closure"] = accepted;
    expect(std::string("on_closure ") + accepted, cfg, std::nullopt);
  }
}

// Texts that no JSON5 file would hold still give a storage or a clean error.
// A name the object store forbids is refused at creation, before a request
// could meet an unrelated answer (a '/' in the name used to come back as a
// signature mismatch).
TEST_F(BadInputStorageProperties, ForbiddenBucketNamesFailBeforeAnyRequest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my/bucket", "only lower-case letters, digits, '.' and '-' are allowed"},
      {"MyBucket", "only lower-case letters, digits, '.' and '-' are allowed"},
      {"ab", "it must be 3 to 63 characters long"},
      {std::string(64, 'b'), "it must be 3 to 63 characters long"},
      {"10.0.0.1", "it must not have the form of an IP address"},
  };
  for (const auto& [name, why] : cases) {
    json cfg = kBase;
    cfg["bucket"] = name;
    expect("bucket " + name, cfg, "Bucket name '" + name + "' is not valid: " + why);
  }
}

TEST_F(BadInputStorageProperties, OddTexts) {
  const std::vector<std::string> texts = {std::string("a\0b", 3), "\xff\xfe", std::string(64 * 1024, 'k'),
                                          "line\nbreak"};
  for (const auto& text : texts) {
    json cfg = kBase;
    cfg["private"]["access_key"] = text;
    cfg["private"]["secret_key"] = text;
    auto storage = host_.run(volume_->create_storage(test::make_storage_config("demo/**", cfg, "demo")));
    // The keys only travel in signed headers, so any text gives a storage or
    // a refusal of the request; what matters is the clean outcome.
    if (!storage) EXPECT_NE(message_of(storage.error()).find("Couldn't"), std::string::npos);
  }
}

}  // namespace
}  // namespace kb
