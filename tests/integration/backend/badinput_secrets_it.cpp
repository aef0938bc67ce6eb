// No secret over a whole lifecycle at trace level: credentials given
// privately, publicly and both ways, puts, queries, refusals, a wrong secret,
// an unreachable store and closure. Every record of every target, every
// status value, every error text and the command-line tool's output are
// searched for the secret key, the signed header and private values.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/temporary_credentials.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

constexpr const char* kPrivateExtra = "PRIVATE-extra-Value-31";
constexpr const char* kWrongSecret = "WRONG-secret-Value-77";
constexpr const char* kWrongToken = "WRONG-session-Token-55";
constexpr const char* kWebIdentityToken = "eyJ-WEB-identity-Token-93";
constexpr const char* kContainerToken = "CONTAINER-auth-Token-11";

// What must never show, beside the store's own secret key.
std::vector<std::string> forbidden(const LocalStore& s3) {
  return {s3.secret_key, kPrivateExtra, kWrongSecret, kWrongToken, kWebIdentityToken, kContainerToken,
          "Signature=", "AWS4-HMAC-SHA256 Credential"};
}

void expect_clean(const std::vector<std::string>& texts, const LocalStore& s3, const std::string& what,
                  const std::vector<std::string>& more = {}) {
  std::vector<std::string> secrets = forbidden(s3);
  secrets.insert(secrets.end(), more.begin(), more.end());
  for (const auto& text : texts) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows " << secret << ": " << text;
    }
  }
}

TEST(BadInputSecrets, WholeLifecycleAtTraceLevel) {
  KB_REQUIRE_LOCAL_S3(s3);
  LogCapture lib(log::kLibTarget, spdlog::level::trace);
  LogCapture client(log::kClientTarget, spdlog::level::trace);
  LogCapture config(log::kConfigTarget, spdlog::level::trace);
  std::vector<std::string> outputs;  // errors and status values
  auto keep_error = [&](const auto& result) {
    if (!result) outputs.push_back(result.error().to_string());
  };
  {
    PluginFixture plugin(s3);
    const nlohmann::json private_keys = {
        {"access_key", s3.access_key}, {"secret_key", s3.secret_key}, {"extra", kPrivateExtra}};
    const std::vector<nlohmann::json> credential_forms = {
        {{"private", private_keys}},
        {{"private", {{"extra", kPrivateExtra}}}, {"access_key", s3.access_key}, {"secret_key", s3.secret_key}},
        {{"private", private_keys}, {"access_key", s3.access_key}, {"secret_key", "public-differs"}},
        {{"private", private_keys}, {"read_only", true}},
    };
    for (const auto& form : credential_forms) {
      SCOPED_TRACE(form.dump().substr(0, 40));
      nlohmann::json props = form;
      props["on_closure"] = "destroy_bucket";
      props["reuse_bucket"] = true;
      auto storage = plugin.create_storage(unique_bucket("sec"), {.properties = props});
      ASSERT_TRUE(storage) << storage.error().to_string();
      outputs.push_back((*storage)->get_admin_status().dump());
      keep_error(plugin.put(**storage, "demo/a", "a", KnownEncoding::TextPlain));
      keep_error(plugin.put(**storage, "demo", "empty name", KnownEncoding::TextPlain));
      keep_error(plugin.put(**storage, "other/a", "outside", KnownEncoding::TextPlain));
      keep_error(plugin.query(**storage, "demo/**"));
      keep_error(plugin.query(**storage, "demo/missing"));
      keep_error(plugin.remove(**storage, "demo/a"));
      keep_error(plugin.runtime().run((*storage)->get_all_entries()));
    }
    // The store refuses a wrong secret; its answer and our text show neither secret.
    auto wrong = plugin.create_storage(
        unique_bucket("wrong"),
        {.properties = {{"private", {{"access_key", s3.access_key}, {"secret_key", kWrongSecret}}}}});
    ASSERT_FALSE(wrong);
    outputs.push_back(wrong.error().to_string());
    // A session token the store refuses, given privately and publicly.
    for (const auto& form : {nlohmann::json{{"private", {{"access_key", s3.access_key}, {"secret_key", s3.secret_key},
                                                          {"session_token", kWrongToken}}}},
                             nlohmann::json{{"private", {{"access_key", s3.access_key}, {"secret_key", s3.secret_key}}},
                                            {"session_token", kWrongToken}}}) {
      auto refused = plugin.create_storage(unique_bucket("token"), {.properties = form});
      ASSERT_FALSE(refused);
      outputs.push_back(refused.error().to_string());
    }
    // env_auth: keys from the environment with a token the store refuses,
    // then a web identity token that STS refuses.
    TempDir dir;
    FakeCredentialsEndpoint sts(EndpointKind::WebIdentitySts,
                                [] { return Result<s3::Credentials>(plain_error("refused")); }, std::chrono::seconds(60));
    FakeCredentialsEndpoint container(EndpointKind::Container,
                                      [] { return Result<s3::Credentials>(plain_error("refused")); },
                                      std::chrono::seconds(60));
    const nlohmann::json env_auth = {{"private", nlohmann::json::object()}, {"env_auth", true}, {"sts_url", sts.endpoint()}};
    for (const std::map<std::string, std::string>& env :
         {std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", s3.access_key},
                                             {"AWS_SECRET_ACCESS_KEY", kWrongSecret},
                                             {"AWS_SESSION_TOKEN", kWrongToken}},
          std::map<std::string, std::string>{{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.write("token", kWebIdentityToken)},
                                             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/kb"},
                                             {"AWS_EC2_METADATA_DISABLED", "true"}},
          // The container endpoint refuses this token (403).
          std::map<std::string, std::string>{
              {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.endpoint() + FakeCredentialsEndpoint::kContainerPath},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerToken},
              {"AWS_EC2_METADATA_DISABLED", "true"}}}) {
      ScopedAwsEnvironment scope(env);
      auto refused = plugin.create_storage(unique_bucket("envauth"), {.properties = env_auth});
      ASSERT_FALSE(refused);
      outputs.push_back(refused.error().to_string());
    }
  }
  {
    // A store that does not answer at all.
    LocalStore nowhere = s3;
    nowhere.endpoint = "http://127.0.0.1:1";
    PluginFixture plugin(nowhere);
    auto unreachable = plugin.create_storage(unique_bucket("gone"));
    ASSERT_FALSE(unreachable);
    outputs.push_back(unreachable.error().to_string());
  }
  // Closing tasks run on a background executor; their records arrive later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<std::string> records;
  for (const auto* capture : {&lib, &client, &config}) {
    for (const auto& t : capture->texts()) records.push_back(t);
  }
  EXPECT_FALSE(lib.texts().empty());
  EXPECT_FALSE(client.texts().empty());
  EXPECT_FALSE(config.texts().empty());
  expect_clean(records, s3, "a log record");
  expect_clean(outputs, s3, "an error or status");
}

TEST(BadInputSecrets, ToolOutputAtTraceLevel) {
  KB_REQUIRE_LOCAL_S3(s3);
  TempDir dir;
  const std::string bucket = unique_bucket("cli");
  // A second storage on the gateway's temporary keys: their secret and token stay hidden too.
  auto session = gateway_session_credentials(s3);
  ASSERT_TRUE(session) << session.error().to_string();
  const std::string config = dir.write("config.json", fmt::format(R"({{
  "volumes": {{ "s3": {{ "url": "{}", "region": "us-east-1" }} }},
  "storages": {{
    "s": {{ "key_expr": "demo/**", "strip_prefix": "demo",
           "volume": {{ "id": "s3", "bucket": "{}", "reuse_bucket": true, "on_closure": "destroy_bucket",
                       "private": {{ "access_key": "{}", "secret_key": "{}", "extra": "{}" }} }} }},
    "t": {{ "key_expr": "tok/**",
           "volume": {{ "id": "s3", "bucket": "{}", "reuse_bucket": true, "on_closure": "destroy_bucket",
                       "private": {{ "access_key": "{}", "secret_key": "{}", "session_token": "{}" }} }} }}
  }}
}})", s3.endpoint, bucket, s3.access_key, s3.secret_key, kPrivateExtra, unique_bucket("clitok"),
      session->access_key_id, session->secret_access_key.expose(), session->session_token->expose()));
  std::vector<std::string> outputs;
  std::vector<int> exit_codes;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-vv", "-c", config, "put", "demo/a", "value"},
           {"-vv", "-c", config, "put", "tok/a", "value"},
           {"-vv", "-c", config, "get", "demo/**"},
           {"-vv", "-c", config, "status"},
           {"-vv", "-c", config, "get", "demo/missing"},
           {"-vv", "-c", config, "delete", "demo/a"},
       }) {
    auto run = run_tool({args});
    exit_codes.push_back(run.exit_code);
    outputs.push_back(run.out);
    outputs.push_back(run.err);
  }
  EXPECT_NE(outputs[1].find("[trace]"), std::string::npos) << "no trace records were written: " << outputs[1];
  // Each run destroys the buckets at its end: the put on temporary keys shows by its exit code.
  EXPECT_EQ(exit_codes[1], 0) << "the put on temporary keys failed: " << outputs[3];
  expect_clean(outputs, s3, "the tool's output",
               {session->secret_access_key.expose(), session->session_token->expose().substr(0, 32)});
}

}  // namespace
}  // namespace kb::test
