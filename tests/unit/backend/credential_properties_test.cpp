// session_token and env_auth among the storage's properties: what each
// combination gives, and that without env_auth nothing changed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "src/backend/storage_properties.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::backend {
namespace {

using nlohmann::json;

// The volume's JSON goes in whole, and a failed create comes back as the error it gave, so the
// same helper serves the cases that succeed and those that must fail.
Result<StorageProperties> properties_of(const json& volume) {
  return StorageProperties::create(test::make_storage_config("demo/**", volume));
}

// Walks a table in which each row gives a volume and the source of keys expected from it. env_auth
// and credentials exclude each other here: a row has one or the other set.
TEST(CredentialProperties, EnvAuthOnlyReplacesKeysThatAreAbsent) {
  struct Case {
    const char* what;
    json volume;
    bool finds_keys;             // env_auth in effect
    const char* access_key;      // the configured key used otherwise
    const char* session_token;   // nullptr: none
  };
  // A token is accepted inside "private" as well as beside it, which is why two rows differ only
  // in where it stands, with TK for the private one and TP for the public one.
  const Case cases[] = {
      {"keys alone", {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}}, false, "AK", nullptr},
      {"keys and a private token",
       {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}, {"session_token", "TK"}}}},
       false, "AK", "TK"},
      {"keys and a public token", {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}, {"session_token", "TP"}},
       false, "AK", "TP"},
      {"env_auth without keys", {{"bucket", "bkt"}, {"env_auth", true}}, true, nullptr, nullptr},
      {"env_auth with keys: the keys win",
       {{"bucket", "bkt"}, {"env_auth", true}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}}, false, "AK",
       nullptr},
      {"env_auth false is absent", {{"bucket", "bkt"}, {"env_auth", false}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}},
       false, "AK", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = properties_of(c.volume);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->env_auth.has_value(), c.finds_keys);
    // This row has no configured key to compare, and credentials is null, so going on would
    // dereference a null pointer.
    if (c.finds_keys) {
      EXPECT_EQ(p->credentials, nullptr);
      continue;
    }
    ASSERT_NE(p->credentials, nullptr);
    EXPECT_EQ(p->credentials->access_key_id, c.access_key);
    // A null session_token in the row means that the token must be absent, not empty.
    if (c.session_token) {
      ASSERT_TRUE(p->credentials->session_token);
      EXPECT_EQ(p->credentials->session_token->expose(), c.session_token);
    } else {
      EXPECT_FALSE(p->credentials->session_token);
    }
  }
}

// Both settings stand at the top level of the volume but end up inside env_auth, so they are
// checked there.
TEST(CredentialProperties, ProfileAndStsUrlGoWithEnvAuth) {
  auto p = properties_of({{"bucket", "bkt"}, {"env_auth", true}, {"profile", "backup"}, {"sts_url", "http://127.0.0.1:1"}});
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(p->env_auth);
  EXPECT_EQ(p->env_auth->profile, "backup");
  EXPECT_EQ(p->env_auth->sts_url, "http://127.0.0.1:1");
}

TEST(CredentialProperties, ErrorsWithAndWithoutEnvAuth) {
  // Half a pair of keys does not count as absent keys: with env_auth true and an access_key alone,
  // the missing secret_key is still an error. With neither key and no env_auth, access_key is the
  // one named.
  const std::pair<json, const char*> cases[] = {
      // Without env_auth (or with it false), today's texts.
      {{{"bucket", "bkt"}}, "Property 'access_key' needs to be of specified!"},
      {{{"bucket", "bkt"}, {"env_auth", false}}, "Property 'access_key' needs to be of specified!"},
      {{{"bucket", "bkt"}, {"private", {{"access_key", "AK"}}}}, "Property 'secret_key' needs to be of specified!"},
      {{{"bucket", "bkt"}, {"env_auth", true}, {"private", {{"access_key", "AK"}}}},
       "Property 'secret_key' needs to be of specified!"},
      {{{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}, {"session_token", 5}}}},
       "Optional property `session_token` must be a string"},
      {{{"bucket", "bkt"}, {"env_auth", "yes"}}, "Optional property `env_auth` of s3 storage configurations must be a boolean"},
      {{{"bucket", "bkt"}, {"env_auth", true}, {"profile", 1}}, "Optional property `profile` must be a string"},
      {{{"bucket", "bkt"}, {"env_auth", true}, {"sts_url", false}}, "Optional property `sts_url` must be a string"},
  };
  for (const auto& [volume, error] : cases) {
    SCOPED_TRACE(volume.dump());
    auto p = properties_of(volume);
    ASSERT_FALSE(p);
    // Compares the beginning only, so an error may carry further text after the message.
    EXPECT_TRUE(p.error().to_string().starts_with(error)) << p.error().to_string();
  }
}

TEST(CredentialProperties, APublicSessionTokenIsMaskedInTheStatus) {
  // The token stands outside "private" on purpose: masking that object alone would leave this one
  // readable. Its value resembles no property name, so a match can only be the value itself.
  const json volume = {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}, {"session_token", "TOKEN-VALUE"}};
  const auto config = test::make_storage_config("demo/**", volume);
  EXPECT_EQ(masked_status(config).dump().find("TOKEN-VALUE"), std::string::npos);
  EXPECT_EQ(masked_debug_string(config).find("TOKEN-VALUE"), std::string::npos);
}

}  // namespace
}  // namespace kb::backend
