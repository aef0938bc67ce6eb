/*
 * Checks how StorageProperties turns the JSON of a storage configuration into S3 settings, and
 * which error it reports when a property is faulty. Tests start from a small JSON object, patch in
 * the property under study, wrap the result with make_storage_config and hand it to create or to a
 * single loader. The create tests cover the properties together, including which fault wins, while
 * the loader tests walk tables of values for one property. Expected messages are compared as text,
 * so a change of wording in the implementation has to be made here too. No test depends on another
 * having run.
 */
#include "src/backend/storage_properties.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using nlohmann::json;
using test::make_storage_config;

// Holds just what create insists on: a bucket and both keys under "private". It is returned by
// value, so a test can patch its copy without touching the others.
json valid_volume_cfg() {
  return json{{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
}

// Applies a JSON merge patch: nested objects are merged, other values are replaced, and null
// removes the key. Patching {"private": {"secret_key": 7}} therefore keeps access_key "AK", while
// {"bucket": null} yields a configuration with no bucket at all.
json with(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

// The line break and the run of spaces are part of the expected message, since it is compared for
// equality; do not tidy the literal.
const std::string kReadOnlyError =
    "Optional property `read_only` of s3 storage \n"
    "                    configurations must be a boolean";
// Differs from the text above in detail: capital "S3" and no space before the line break.
const std::string kOnClosureError =
    "Optional property `on_closure` of S3 storage\n"
    "            configurations must be either \"do_nothing\" (default) or \"destroy_bucket\"";

TEST(S3ConfigTest, BuildsFromValidProperties) {
  auto storage = make_storage_config(
      "demo/example/**",
      with(valid_volume_cfg(),
           json{{"read_only", true}, {"on_closure", "destroy_bucket"}, {"reuse_bucket", true}}),
      "demo/ex");
  auto config = StorageProperties::create(storage);
  // An ASSERT, because the dereferences below are undefined behaviour when config holds an error.
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  ASSERT_NE(config->credentials, nullptr);
  EXPECT_EQ(config->credentials->access_key_id, "AK");
  EXPECT_EQ(config->credentials->secret_access_key.expose(), "SK");
  EXPECT_FALSE(config->credentials->session_token.has_value());
  EXPECT_EQ(config->credentials->provider_name, "korvo-s3-backend");
  EXPECT_EQ(config->bucket, "bkt");
  // The prefix comes back as configured, although "demo/ex" ends in the middle of "example".
  EXPECT_EQ(config->path_prefix, "demo/ex");
  EXPECT_TRUE(config->read_only);
  EXPECT_EQ(config->on_closure, OnClosure::DestroyBucket);
  EXPECT_TRUE(config->reuse_bucket);
  // Compared with the storage's own JSON rather than a literal, which is why the storage is kept
  // in a variable.
  EXPECT_EQ(config->admin_status, storage.to_json_value());
}

TEST(S3ConfigTest, DefaultsWhenOptionalPropertiesAreAbsent) {
  auto config = StorageProperties::create(make_storage_config("demo/**", valid_volume_cfg()));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  // Without a strip_prefix the result is an empty optional, not an empty string.
  EXPECT_EQ(config->path_prefix, std::nullopt);
  EXPECT_FALSE(config->read_only);
  EXPECT_EQ(config->on_closure, OnClosure::DoNothing);
  EXPECT_FALSE(config->reuse_bucket);
}

// The first faulty property in the build order is the one reported.
TEST(S3ConfigTest, ReportsTheFirstErrorInOrder) {
  // One faulty configuration and the exact message expected for it; `what` is only printed on
  // failure. An empty strip_prefix optional means that none is configured.
  struct Case {
    const char* what;
    json volume_cfg;
    std::optional<std::string> strip_prefix;
    std::string key_expr;
    std::string message;
  };
  // Has no "private" object, so a row can add one key and leave the other absent. Patching
  // valid_volume_cfg() instead would keep both keys, because the patch merges.
  const json no_creds = json{{"bucket", "bkt"}};
  // Rows named "beats" carry two faults and pin the order: volume_cfg before strip_prefix,
  // strip_prefix before bucket, bucket before read_only, read_only before on_closure. Both faults
  // must stay in such a row, or it no longer says anything about order.
  std::vector<Case> cases = {
      {"null volume_cfg beats a bad strip_prefix", nullptr, "other", "demo/**",
       "Couldn't retrieve private properties of the storage from json5 config file."},
      {"volume_cfg of another kind", json::array(), std::nullopt, "demo/**",
       "Couldn't retrieve private properties of the storage from json5 config file."},
      {"access_key absent", with(no_creds, json{{"private", {{"secret_key", "SK"}}}}), std::nullopt,
       "demo/**", "Property 'access_key' needs to be of specified!"},
      {"secret_key absent", with(no_creds, json{{"private", {{"access_key", "AK"}}}}), std::nullopt,
       "demo/**", "Property 'secret_key' needs to be of specified!"},
      {"secret_key not a string, unwrapped",
       with(valid_volume_cfg(), json{{"private", {{"secret_key", 7}}}}), std::nullopt, "demo/**",
       "Optional property `secret_key` must be a string"},
      {"strip_prefix not a text prefix", valid_volume_cfg(), "other", "demo/**",
       "The specified \"strip_prefix=other\" is not a prefix of \"key_expr=demo/**\""},
      {"bad strip_prefix beats a missing bucket",
       with(valid_volume_cfg(), json{{"bucket", nullptr}}), "other", "demo/**",
       "The specified \"strip_prefix=other\" is not a prefix of \"key_expr=demo/**\""},
      {"bucket absent", with(valid_volume_cfg(), json{{"bucket", nullptr}}), std::nullopt,
       "demo/**", "Property 'bucket' was not specified!"},
      {"bucket a number", with(valid_volume_cfg(), json{{"bucket", 3}}), std::nullopt, "demo/**",
       "Property 'bucket' was not specified!"},
      {"bucket missing beats bad read_only",
       with(valid_volume_cfg(), json{{"bucket", nullptr}, {"read_only", 1}}), std::nullopt,
       "demo/**", "Property 'bucket' was not specified!"},
      {"read_only as text", with(valid_volume_cfg(), json{{"read_only", "true"}}), std::nullopt,
       "demo/**", kReadOnlyError},
      {"bad read_only beats bad on_closure",
       with(valid_volume_cfg(), json{{"read_only", 0}, {"on_closure", "x"}}), std::nullopt,
       "demo/**", kReadOnlyError},
      {"on_closure with other case",
       with(valid_volume_cfg(), json{{"on_closure", "Destroy_Bucket"}}), std::nullopt, "demo/**",
       kOnClosureError},
      {"on_closure a boolean", with(valid_volume_cfg(), json{{"on_closure", true}}), std::nullopt,
       "demo/**", kOnClosureError},
  };
  for (const auto& c : cases) {
    auto config = StorageProperties::create(make_storage_config(c.key_expr, c.volume_cfg, c.strip_prefix));
    // Ends the whole test, so rows after a wrongly accepted one are not run.
    ASSERT_FALSE(config.has_value()) << c.what;
    const ZError* z = config.error().as<ZError>();
    ASSERT_NE(z, nullptr) << c.what;
    EXPECT_EQ(z->message, c.message) << c.what;
    // The code is the same for every row; only the message tells the faults apart.
    EXPECT_EQ(z->code.get(), -128) << c.what;
  }
}

TEST(S3ConfigTest, AccessKeyLookupErrorIsWrappedWithItsText) {
  // The merge replaces access_key alone, so secret_key remains valid and cannot be the cause of
  // the error.
  auto config = StorageProperties::create(make_storage_config(
      "demo/**", with(valid_volume_cfg(), json{{"private", {{"access_key", 12}}}})));
  ASSERT_FALSE(config.has_value());
  const ZError* z = config.error().as<ZError>();
  ASSERT_NE(z, nullptr);
  // The message embeds a source path, so moving that source file breaks this test. What follows
  // the colon is not compared, apart from the closing full stop.
  const std::string prefix =
      "Could not load 'access_key': Optional property `access_key` must be a string at "
      "src/backend/storage_properties.cpp:";
  EXPECT_TRUE(z->message.starts_with(prefix)) << z->message;
  EXPECT_TRUE(z->message.ends_with(".")) << z->message;
}

TEST(S3ConfigTest, PublicCredentialsAreAcceptedWithAWarning) {
  // Must be in place before create runs, since the warnings are logged during that call.
  test::LogCapture warnings{log::kConfigTarget, spdlog::level::warn};
  // Both keys sit at the top level with no "private" object. They share the marker "PUB-", so a
  // single search of the status at the end covers both.
  auto config = StorageProperties::create(make_storage_config(
      "demo/**", json{{"bucket", "bkt"}, {"access_key", "PUB-AK"}, {"secret_key", "PUB-SK"}}));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->credentials->access_key_id, "PUB-AK");
  EXPECT_EQ(config->credentials->secret_access_key.expose(), "PUB-SK");
  auto texts = warnings.texts();
  // Checked before indexing. It also fixes one warning per key, with access_key first.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("`access_key`"), std::string::npos);
  EXPECT_NE(texts[1].find("`secret_key`"), std::string::npos);
  // The status never shows them either.
  EXPECT_EQ(config->admin_status.dump().find("PUB-"), std::string::npos);
}

TEST(S3ConfigTest, PathPrefixIsATextTest) {
  struct Case {
    std::string key_expr, strip_prefix;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"demo/example/**", "demo/ex", true}, {"demo/example/**", "demo/example", true},
      {"demo/**", "demo/**", true},         {"demo/**", "dem", true},
      {"demo/**", "demo/a", false},         {"a/b", "a/b/c", false},
  };
  for (const auto& c : cases) {
    auto prefix = StorageProperties::load_path_prefix(
        make_storage_config(c.key_expr, valid_volume_cfg(), c.strip_prefix));
    EXPECT_EQ(prefix.has_value(), c.accepted) << c.key_expr << " / " << c.strip_prefix;
    // Guarded because refused rows hold no value to dereference.
    if (prefix) EXPECT_EQ(*prefix, c.strip_prefix);
  }
}

// The standard rules of S3, with no allowance for legacy names: a name a
// server may refuse must not get as far as a request.
TEST(S3ConfigTest, BucketNamesFollowTheNamingRules) {
  const std::string length = "it must be 3 to 63 characters long";
  const std::string charset = "only lower-case letters, digits, '.' and '-' are allowed";
  const std::string ends = "it must begin and end with a lower-case letter or a digit";
  struct Case {
    std::string name;
    // The text expected after "is not valid: ".
    std::optional<std::string> why;  // none: accepted
  };
  // Rows sit on the edges of each rule, such as 63 against 64 characters. The name with a NUL is
  // built with an explicit length of 3, as the literal alone would stop at "a".
  // "sthree-configurator-1" also begins with "sthree-", so the longer prefix has to be tested
  // first to give its own message.
  const std::vector<Case> cases = {
      {"abc", std::nullopt},
      {"kb-demo.raw-2", std::nullopt},
      {"0.1.2", std::nullopt},  // three runs of digits are no IP address
      {"1.2.3.4a", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {"ab", length},
      {"", length},
      {std::string(64, 'a'), length},
      {"my/bucket", charset},
      {"MyBucket", charset},
      {"my_bucket", charset},
      {"my bucket", charset},
      {"caf\xc3\xa9s", charset},
      {std::string("a\0b", 3), charset},
      {"-abc", ends},
      {"abc-", ends},
      {".abc", ends},
      {"abc.", ends},
      {"a..b", "it must not hold '..'"},
      {"192.168.5.4", "it must not have the form of an IP address"},
      {"xn--bcher-kva", "it must not begin with 'xn--', which is reserved for internationalised domain names"},
      {"sthree-data", "it must not begin with 'sthree-', which is reserved for S3's own use"},
      {"sthree-configurator-1",
       "it must not begin with 'sthree-configurator', which is reserved for S3's own use"},
      {"amzn-s3-demo-bucket",
       "it must not begin with 'amzn-s3-demo-', which is reserved for the examples of S3's documentation"},
      {"logs-s3alias", "it must not end with '-s3alias', which is reserved for access point aliases"},
      {"logs--ol-s3", "it must not end with '--ol-s3', which is reserved for Object Lambda access point aliases"},
      {"logs.mrap", "it must not end with '.mrap', which is reserved for Multi-Region Access Points"},
      {"logs--use1-az4--x-s3", "it must not end with '--x-s3', which is reserved for directory buckets"},
      {"logs--table-s3", "it must not end with '--table-s3', which is reserved for table buckets"},
      // Only at the start or the end.
      {"a-xn--b", std::nullopt},
      {"xn-a", std::nullopt},
      {"sthree", std::nullopt},
      {"s3alias-logs", std::nullopt},
      {"logs-s3alias1", std::nullopt},
      {"logs--x-s3a", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the name to any failure in this pass, including those of the ASSERT lines.
    SCOPED_TRACE(c.name);
    // The name is patched in as a string, so "" reaches the length rule instead of removing the
    // property as null would.
    auto bucket = StorageProperties::load_bucket_name(
        make_storage_config("demo/**", with(valid_volume_cfg(), json{{"bucket", c.name}})));
    if (!c.why) {
      ASSERT_TRUE(bucket.has_value()) << bucket.error().to_string();
      EXPECT_EQ(*bucket, c.name);
      continue;
    }
    ASSERT_FALSE(bucket.has_value());
    const ZError* z = bucket.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->message, "Bucket name '" + c.name + "' is not valid: " + *c.why);
  }
}

// Anything but a boolean true counts as false and gives no error, unlike read_only, where the text
// "true" is refused. The null row removes the key through the merge patch, so it tests an absent
// property.
TEST(S3ConfigTest, ReuseBucketOnlyForBooleanTrue) {
  struct Case {
    json value;
    bool enabled;
  };
  std::vector<Case> cases = {
      {true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(StorageProperties::reuse_bucket_is_enabled(make_storage_config(
                  "demo/**", with(valid_volume_cfg(), json{{"reuse_bucket", c.value}}))),
              c.enabled)
        << c.value.dump();
  }
  // Here volume_cfg itself is null, which create reports as an error but this lookup answers with
  // false.
  EXPECT_FALSE(StorageProperties::reuse_bucket_is_enabled(make_storage_config("demo/**", nullptr)));
}

TEST(S3ConfigTest, OnClosureValues) {
  auto load = [](json value) {
    return StorageProperties::load_on_closure(
        make_storage_config("demo/**", with(valid_volume_cfg(), json{{"on_closure", value}})));
  };
  EXPECT_EQ(load("do_nothing").value(), OnClosure::DoNothing);
  EXPECT_EQ(load("destroy_bucket").value(), OnClosure::DestroyBucket);
  // The match is exact: one trailing space is enough for refusal.
  EXPECT_FALSE(load("destroy_bucket ").has_value());
}

}  // namespace
}  // namespace kb::backend
