// Storages on temporary credentials against the local gateway, which checks
// every session token: given in the configuration, and found by each source
// of the chain behind env_auth (fake endpoints hand out the gateway's own
// temporary credentials).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tests/support/fake_oidc_provider.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/temporary_credentials.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Puts one value and reads it back, which proves that the storage's credentials work for writing
// and reading. A failed ASSERT ends only this helper; the calling test is marked as failed but
// goes on.
void expect_round_trip(PluginFixture& plugin, host::Storage& storage, const std::string& key) {
  auto put = plugin.put(storage, key, "on temporary keys", KnownEncoding::TextPlain);
  ASSERT_TRUE(put) << put.error().to_string();
  auto got = plugin.query(storage, key);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(payload_text(got->front()), "on temporary keys");
}

// Properties for a storage that has to find its keys through the chain: the private part is empty
// and env_auth is on. The bucket is destroyed on closure, so runs leave little behind.
nlohmann::json env_auth_properties(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json p = {{"private", nlohmann::json::object()}, {"env_auth", true}, {"reuse_bucket", true},
                      {"on_closure", "destroy_bucket"}};
  // Entries of extra replace defaults of the same name. A null extra, as the cases with {} pass
  // it, iterates as empty and changes nothing.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST(TemporaryCredentials, SessionTokenSignsEveryRequestAndAWrongOneIsRefused) {
  KB_REQUIRE_LOCAL_S3(s3);
  auto session = gateway_session_credentials(s3);
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(session->session_token);
  const std::string token = session->session_token->expose();
  PluginFixture plugin(s3);
  // Builds the configuration around a given token, so the good and the altered variants differ in
  // nothing but that token.
  auto with_token = [&](const std::string& t) {
    return nlohmann::json{{"private",
                           {{"access_key", session->access_key_id},
                            {"secret_key", session->secret_access_key.expose()},
                            {"session_token", t}}},
                          {"reuse_bucket", true},
                          {"on_closure", "destroy_bucket"}};
  };
  {
    auto storage = plugin.create_storage(unique_bucket("sts"), {.properties = with_token(token)});
    ASSERT_TRUE(storage) << storage.error().to_string();
    expect_round_trip(plugin, **storage, "demo/session");
    const std::string status = (*storage)->get_admin_status().dump();
    // The status may describe the configuration but must not contain the token.
    EXPECT_EQ(status.find(token), std::string::npos) << status;
  }
  // Without the token the keys mean nothing; with another token they are refused.
  std::string wrong = token;
  // Changes one character in the middle and keeps the length. An A turns into B and anything else
  // into A, so the result always differs from the real token.
  wrong[wrong.size() / 2] = wrong[wrong.size() / 2] == 'A' ? 'B' : 'A';
  // Two refused variants: the altered token, and the right keys with no token at all. The lambda
  // is called on the spot to build the second one.
  for (const auto& properties : {with_token(wrong), [&] {
         auto p = with_token(token);
         p["private"].erase("session_token");
         return p;
       }()}) {
    auto refused = plugin.create_storage(unique_bucket("stsbad"), {.properties = properties});
    // Creation itself has to fail; no put or query is needed to find out that the keys are
    // refused.
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    // Matches any 4xx status, since the two variants need not be refused with the same code.
    EXPECT_NE(text.find("HTTP 4"), std::string::npos) << text;
    // Searching for the first 40 characters also finds a token that was cut short in the message,
    // which a search for the whole token would miss.
    EXPECT_EQ(text.find(token.substr(0, 40)), std::string::npos) << text;
    EXPECT_EQ(text.find(session->secret_access_key.expose()), std::string::npos) << text;
  }
}

// One storage per source, each finding the gateway's temporary keys its own way.
TEST(TemporaryCredentials, EachSourceOfTheChainRunsAStorage) {
  KB_REQUIRE_LOCAL_S3(s3);
  auto session = gateway_session_credentials(s3);
  ASSERT_TRUE(session) << session.error().to_string();
  const s3::Credentials& c = *session;
  // Every fake endpoint hands out the same gateway credentials, so a round trip succeeds whichever
  // source delivered them.
  auto issue = [&]() -> Result<s3::Credentials> { return c; };
  TempDir dir;
  // The endpoints state a lifetime of an hour, far longer than the test, so no renewal adds to the
  // fetch counts checked below.
  FakeCredentialsEndpoint imds(EndpointKind::InstanceMetadata, issue, 3600s);
  FakeCredentialsEndpoint container(EndpointKind::Container, issue, 3600s);
  FakeCredentialsEndpoint sts(EndpointKind::WebIdentitySts, issue, 3600s);
  // The file ends with a newline on purpose: the form sent to STS, checked at the end, must carry
  // the token without it.
  const std::string web_token = dir.write("web-identity-token", "eyJ.kb-web-identity.sig\n");
  const std::string container_token = dir.write("container-token", FakeCredentialsEndpoint::kAuthorization);
  // The default section holds a wrong key id, so the case passes only if the profile kb is really
  // selected. The blank line and the comment test the parser along the way.
  const std::string credentials_file = dir.write(
      "credentials", fmt::format("[default]\naws_access_key_id = WRONG\n\n[kb]\n# the gateway's keys\n"
                                 "aws_access_key_id = {}\naws_secret_access_key = {}\naws_session_token = {}\n",
                                 c.access_key_id, c.secret_access_key.expose(), c.session_token->expose()));
  // These are the user's own lasting keys, not the temporary ones; the role case uses them to ask
  // for credentials of its own.
  const std::string role_credentials = dir.write(
      "role-credentials", fmt::format("[base]\naws_access_key_id = {}\naws_secret_access_key = {}\n", s3.access_key, s3.secret_key));
  // The profile holds no keys but names a role and the profile to assume it with. That source
  // profile, base, stands in the credentials file above, so both files have to be read together.
  const std::string role_config = dir.write(
      "role-config", "[profile assumer]\nrole_arn = arn:aws:iam:::role/kb-role\nsource_profile = base\nduration_seconds = 900\n");
  // One source of the chain with the environment and the extra properties that lead to it.
  struct Case {
    const char* source;
    std::map<std::string, std::string> env;
    nlohmann::json properties;
    // The fake endpoint whose fetches are counted, or null where the case uses none of the fakes.
    FakeCredentialsEndpoint* endpoint;
  };
  // Each case sets variables for one source only, so the sources before it in the chain have
  // nothing to offer and are passed over.
  const Case cases[] = {
      {"environment",
       {{"AWS_ACCESS_KEY_ID", c.access_key_id},
        {"AWS_SECRET_ACCESS_KEY", c.secret_access_key.expose()},
        {"AWS_SESSION_TOKEN", c.session_token->expose()}},
       {},
       nullptr},
      {"web identity",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", web_token}, {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/kb"}},
       {{"sts_url", sts.endpoint() + "/"}},
       &sts},
      {"shared files", {{"AWS_SHARED_CREDENTIALS_FILE", credentials_file}}, {{"profile", "kb"}}, nullptr},
      // A role of the gateway, assumed with the user's own keys.
      {"shared files, a role",
       {{"AWS_SHARED_CREDENTIALS_FILE", role_credentials}, {"AWS_CONFIG_FILE", role_config}, {"AWS_PROFILE", "assumer"}},
       {{"sts_url", s3.endpoint}},
       nullptr},
      {"container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.endpoint() + FakeCredentialsEndpoint::kContainerPath},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", container_token}},
       {},
       &container},
      {"instance metadata", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint()}}, {}, &imds},
  };
  PluginFixture plugin(s3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    // Copied because the cases are const and two more variables may be added.
    auto env = k.env;
    env.emplace("HOME", dir.path());  // no ~/.aws of the machine's
    // Metadata is switched off in every case but its own; otherwise a broken source could fall
    // through to another one and the failure would be harder to place.
    if (k.endpoint != &imds) env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    // Declared inside the loop and before the storage, so each case has its own environment, and
    // the storage is released before that environment goes.
    ScopedAwsEnvironment scope(env);
    const int before = k.endpoint ? k.endpoint->fetches() : 0;
    auto storage = plugin.create_storage(unique_bucket("chain"), {.properties = env_auth_properties(k.properties)});
    ASSERT_TRUE(storage) << storage.error().to_string();
    expect_round_trip(plugin, **storage, "demo/chain");
    // One fetch serves the creation, the put and the query, so the keys are kept and not fetched
    // again for each request.
    if (k.endpoint) EXPECT_EQ(k.endpoint->fetches(), before + 1);
  }
  // The web identity token went to STS, with the role.
  ASSERT_FALSE(sts.server().requests().empty());
  const std::string form = sts.server().requests().front().body;
  // The token is the last field of the form, so ends_with also proves that the newline of the file
  // was trimmed.
  EXPECT_TRUE(form.ends_with("&WebIdentityToken=eyJ.kb-web-identity.sig")) << form;
  EXPECT_NE(form.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fkb"), std::string::npos) << form;
}

// Web identity as on EKS: a token of the cluster's OpenID Connect issuer,
// exchanged at the gateway's STS, which checks its signature against the
// issuer's keys; a token whose signature is wrong is refused.
TEST(TemporaryCredentials, WebIdentityThroughTheGatewaysSts) {
  KB_REQUIRE_LOCAL_S3(s3);
  auto idp = FakeOidcProvider::create();
  ASSERT_TRUE(idp) << idp.error().to_string();
  const std::string issuer_host = (*idp)->issuer().substr(std::string("http://").size());
  // Registers the issuer with the gateway. The client id kb-router has to agree with the condition
  // in the role's policy and with the audience of the token asked for below.
  auto provider = gateway_post(s3, "iam",
                               {{"Action", "CreateOpenIDConnectProvider"},
                                {"Url", (*idp)->issuer()},
                                {"ClientIDList.member.1", "kb-router"},
                                {"ThumbprintList.member.1", (*idp)->thumbprint()}});
  ASSERT_TRUE(provider) << provider.error().to_string();
  // The gateway is not reset by this test, so the role gets a fresh name like a bucket does.
  const std::string role = unique_bucket("web");
  // The policy lets in only tokens of this issuer made for kb-router. Doubled braces in the format
  // string come out as single ones, and {0} puts the issuer's host in both places.
  auto created = gateway_post(
      s3, "iam",
      {{"Action", "CreateRole"},
       {"RoleName", role},
       {"AssumeRolePolicyDocument",
        fmt::format(R"({{"Version":"2012-10-17","Statement":[{{"Effect":"Allow","Principal":{{"Federated":["arn:aws:iam:::oidc-provider/{0}"]}},"Action":["sts:AssumeRoleWithWebIdentity"],"Condition":{{"StringEquals":{{"{0}:app_id":"kb-router"}}}}}}]}})",
                    issuer_host)}});
  ASSERT_TRUE(created) << created.error().to_string();
  // A new role may do nothing. The storage has to create, fill, list and delete a bucket, so the
  // role is allowed all S3 actions.
  auto allowed = gateway_post(
      s3, "iam",
      {{"Action", "PutRolePolicy"},
       {"RoleName", role},
       {"PolicyName", "kb-s3"},
       {"PolicyDocument", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],"Resource":"arn:aws:s3:::*"}]})"}});
  ASSERT_TRUE(allowed) << allowed.error().to_string();

  auto token = (*idp)->token("kb-router", 3600s);
  ASSERT_TRUE(token) << token.error().to_string();
  std::string forged = *token;
  // The signature is the last part of a signed web token, so replacing the last eight characters
  // spoils it and leaves the header and claims as they were.
  forged.replace(forged.size() - 8, 8, "AAAAAAAA");
  TempDir dir;
  PluginFixture plugin(s3);
  // The genuine token goes first: if it passes, the refusal of the second can only come from the
  // signature, as everything else is the same.
  for (const std::string& t : {*token, forged}) {
    const bool genuine = t == *token;
    SCOPED_TRACE(genuine ? "genuine" : "forged");
    ScopedAwsEnvironment scope({{"HOME", dir.path()},
                                {"AWS_EC2_METADATA_DISABLED", "true"},
                                {"AWS_WEB_IDENTITY_TOKEN_FILE", dir.write("token", t)},
                                {"AWS_ROLE_ARN", "arn:aws:iam:::role/" + role},
                                {"AWS_ROLE_SESSION_NAME", "kb-router"}});
    auto storage = plugin.create_storage(unique_bucket("webid"),
                                         {.properties = env_auth_properties({{"sts_url", s3.endpoint}})});
    if (genuine) {
      ASSERT_TRUE(storage) << storage.error().to_string();
      expect_round_trip(plugin, **storage, "demo/web");
    } else {
      ASSERT_FALSE(storage);
      const std::string text = storage.error().to_string();
      // The message has to name the source, the endpoint asked, the action and the answer, so that
      // an operator can tell which step failed.
      EXPECT_NE(text.find("web identity: " + s3.endpoint + " refused AssumeRoleWithWebIdentity: HTTP 403 AccessDenied"),
                std::string::npos) << text;
      // Even the beginning of the refused token must not show up in the error.
      EXPECT_EQ(text.find(t.substr(0, 20)), std::string::npos) << text;
    }
  }
}

TEST(TemporaryCredentials, WithoutAnySourceTheErrorNamesEachAndWhy) {
  KB_REQUIRE_LOCAL_S3(s3);
  TempDir dir;
  // The temporary HOME holds no credentials files and metadata is off. The container variable is
  // set, but to plain http on a host that is not a loopback, so that source reports why it refuses
  // the URI instead of saying it is not set.
  ScopedAwsEnvironment scope({{"HOME", dir.path()},
                              {"AWS_EC2_METADATA_DISABLED", "true"},
                              {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds"}});
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("none"), {.properties = env_auth_properties()});
  ASSERT_FALSE(storage);
  const std::string text = storage.error().to_string();
  // All five sources must appear in the single error, each with its own reason, not just the last
  // one tried.
  for (const char* part : {"environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set",
                           "web identity: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set",
                           "shared files: no credentials or config file exists",
                           "container endpoint: AWS_CONTAINER_CREDENTIALS_FULL_URI is neither https nor a loopback",
                           "instance metadata: AWS_EC2_METADATA_DISABLED is true"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

TEST(TemporaryCredentials, AHangingEndpointHoldsCreationOnlyForItsTimeOut) {
  KB_REQUIRE_LOCAL_S3(s3);
  TempDir dir;
  FakeCredentialsEndpoint imds(EndpointKind::InstanceMetadata, [] { return Result<s3::Credentials>(); }, 60s);
  // Set before the storage exists, so the very first request to the endpoint already gets no
  // answer.
  imds.hang();
  ScopedAwsEnvironment scope({{"HOME", dir.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.endpoint()}});
  PluginFixture plugin(s3);
  const auto start = std::chrono::steady_clock::now();
  auto storage = plugin.create_storage(unique_bucket("hang"), {.properties = env_auth_properties()});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(storage);
  const std::string text = storage.error().to_string();
  EXPECT_NE(text.find("instance metadata: "), std::string::npos) << text;
  // One step of about a second, not the store's 30 s request deadline.
  EXPECT_LT(took, 5s) << text;
  // The lower bound shows that creation did wait for the endpoint; a failure for some other reason
  // would come back sooner.
  EXPECT_GE(took, 900ms) << text;
}

TEST(TemporaryCredentials, AFailingRenewalKeepsTheKeysUntilExpiryThenNamesTheSource) {
  KB_REQUIRE_LOCAL_S3(s3);
  auto session = gateway_session_credentials(s3);
  ASSERT_TRUE(session) << session.error().to_string();
  TempDir dir;
  // A lifetime of 4 seconds puts both the renewal and the expiry within the test. The session is
  // captured by reference and is declared earlier, so it outlives the endpoint.
  FakeCredentialsEndpoint container(EndpointKind::Container, [&]() -> Result<s3::Credentials> { return *session; }, 4s);
  ScopedAwsEnvironment scope(
      {{"HOME", dir.path()},
       {"AWS_EC2_METADATA_DISABLED", "true"},
       {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.endpoint() + FakeCredentialsEndpoint::kContainerPath},
       {"AWS_CONTAINER_AUTHORIZATION_TOKEN", FakeCredentialsEndpoint::kAuthorization}});
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("renewfail"), {.properties = env_auth_properties()});
  ASSERT_TRUE(storage) << storage.error().to_string();
  // Only after creation has succeeded, so the storage holds good keys and just their renewal meets
  // the 503.
  container.fail_with(503);
  const auto expiry = std::chrono::steady_clock::now() + 3s;  // the answer said 4 s
  // Inside the renewal margin the renewal fails; requests still pass.
  std::this_thread::sleep_for(2500ms);
  // Keys that have not expired stay in use although a newer set could not be had. The 2.5 second
  // pause leaves room before the 4 seconds are over, provided creation was quick.
  expect_round_trip(plugin, **storage, "demo/still");
  while (std::chrono::steady_clock::now() < expiry + 2s) std::this_thread::sleep_for(100ms);
  // By now at least 5 seconds have passed since creation ended. The keys were fetched before that
  // and lived 4 seconds, so they are surely expired.
  auto late = plugin.put(**storage, "demo/late", "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(late);
  const std::string text = late.error().to_string();
  // The error names the source and the expiry, and the check below wants the cause of the failed
  // renewal in the same text.
  EXPECT_NE(text.find("credentials from the container endpoint expired at"), std::string::npos) << text;
  EXPECT_NE(text.find("HTTP 503"), std::string::npos) << text;
}

}  // namespace
}  // namespace kb::test
