// The shared files as a source: which file and profile win, and what the
// error says when a profile has no keys.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/s3/credentials/static_sources.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::s3 {
namespace {

// Builds an environment lookup over a fixed map, so no test depends on the process's real
// variables. The map is moved into the returned function, which therefore owns it. A name that is
// absent gives nullopt, while one set to "" gives an empty string; the two stay distinct.
Environment table(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The wanted ids tell which file and section was read: "dev" has an id in both files and must
// yield CREDDEV, never CFGDEV.
TEST(SharedFilesSource, TheCredentialsFileWinsAndTheProfileComesFromThePropertyThenTheEnvironment) {
  test::TempDir dir;
  dir.write(".aws/config",
            "[default]\naws_access_key_id = CFGDEFAULT\naws_secret_access_key = s\n"
            "[profile dev]\naws_access_key_id = CFGDEV\naws_secret_access_key = s\naws_session_token = t\n"
            "[profile only-config]\naws_access_key_id = CFGONLY\naws_secret_access_key = s\n");
  // These sections carry an id but no secret. The fetches below still have to succeed, so a
  // profile's missing fields are filled from its section in the config file, written there as
  // "[profile dev]" rather than "[dev]".
  dir.write(".aws/credentials", "[dev]\naws_access_key_id = CREDDEV\n[default]\naws_access_key_id = CREDDEFAULT\n");
  struct Case {
    std::optional<std::string> property;
    const char* aws_profile;
    const char* id;
  };
  // With neither property nor AWS_PROFILE the profile is "default". In the last row both are set:
  // the property "only-config" beats "dev", and as only the config file has that profile, its id
  // CFGONLY is expected.
  const Case cases[] = {
      {std::nullopt, nullptr, "CREDDEFAULT"},
      {std::nullopt, "dev", "CREDDEV"},
      {std::string("only-config"), "dev", "CFGONLY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::map<std::string, std::string, std::less<>> vars = {{"HOME", dir.path()}};
    // AWS_PROFILE is left out of the map when the case has none, so the lookup reports it as unset
    // rather than as empty.
    if (c.aws_profile) vars["AWS_PROFILE"] = c.aws_profile;
    SharedFilesSource source(table(vars), c.property);
    auto got = test::run_awaitable(source.fetch());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->credentials.access_key_id, c.id);
    // Keys read from files carry no expiry time.
    EXPECT_FALSE(got->expiration);
  }
  // The token of the config file's profile stays with the credentials file's key.
  SharedFilesSource dev(table({{"HOME", dir.path()}}), std::string("dev"));
  auto got = test::run_awaitable(dev.fetch());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->credentials.session_token);
  EXPECT_EQ(got->credentials.session_token->expose(), "t");
}

// Each error is matched as a fragment, because the full text also holds paths of the temporary
// directory that change from run to run.
TEST(SharedFilesSource, SaysWhyAProfileGaveNothing) {
  test::TempDir dir;
  const std::string credentials = dir.write("c", "[assumer]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = base\n");
  // The second line lacks its "=", so parsing stops there. The error may give the line number but
  // must not quote the line, which holds a secret; the search for SECRET9 below checks that in
  // each case.
  const std::string broken = dir.write("b", "[dev]\naws_secret_access_key SECRET9\n");
  // One byte over the limit of 1048576. The content is one long comment, which would otherwise
  // parse, so only the size can cause the refusal.
  const std::string big = dir.write("big", std::string(1024 * 1024 + 1, '#'));
  const std::pair<std::map<std::string, std::string, std::less<>>, const char*> cases[] = {
      {{{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_CONFIG_FILE", dir.path() + "/none"}, {"AWS_PROFILE", "assumer"}},
       "profile 'assumer' has no aws_access_key_id and aws_secret_access_key in"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir.path() + "/none"}, {"AWS_CONFIG_FILE", dir.path() + "/none"}},
       "no credentials or config file exists"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", broken}}, ": line 2: expected [section], key = value or a comment"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", big}}, ": larger than 1048576 bytes"},
  };
  for (const auto& [vars, error] : cases) {
    SCOPED_TRACE(error);
    SharedFilesSource source(table(vars), std::nullopt);
    auto got = test::run_awaitable(source.fetch());
    ASSERT_FALSE(got);
    const std::string text = got.error().to_string();
    EXPECT_NE(text.find(error), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET9"), std::string::npos) << text;
  }
  // The profile does exist but names a role and a source profile instead of keys. Besides the
  // missing keys, the message has to say which ways of getting credentials are not supported.
  SharedFilesSource assumer(table({{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_PROFILE", "assumer"}}), std::nullopt);
  auto got = test::run_awaitable(assumer.fetch());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("credential_process and SSO are not"), std::string::npos) << got.error().to_string();
}

// The token is optional, but an id without a secret is an error of its own and not the same as
// having no credentials.
TEST(EnvironmentSource, NeedsBothKeysAndTakesTheTokenIfSet) {
  auto fetch = [](std::map<std::string, std::string, std::less<>> vars) {
    EnvironmentSource source(table(std::move(vars)));
    return test::run_awaitable(source.fetch());
  };
  auto both = fetch({{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->credentials.session_token->expose(), "t");
  // The secret is present but empty, and it counts as not set: the error says only one of the two
  // is.
  auto one = fetch({{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", ""}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().to_string(), "only one of AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY is set");
}

}  // namespace
}  // namespace kb::s3
