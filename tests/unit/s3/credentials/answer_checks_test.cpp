/*
 * Pins down the checks that stand between a credentials answer and its use: the expiry time, the
 * shape of the keys, the STS XML around them, the error code in a refusal and the address a
 * container token may go to. Each test feeds accepted and refused input to one function and shares
 * no state with the others. In the key and STS tests a refusal is matched by the start of its
 * text, so the wording after that may change freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/s3/credentials/answer_checks.hpp"
#include "src/s3/credentials/endpoint_sources.hpp"
#include "src/s3/credentials/sts_answer.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono;

TEST(CredentialAnswers, ExpirationIsIso8601Utc) {
  // Built from calendar parts rather than parsed, so the expected instant does not depend on the
  // function under test.
  const sys_seconds at = sys_days(year(2026) / 12 / 25) + hours(14) + minutes(38) + seconds(34);
  for (const char* ok : {"2026-12-25T14:38:34Z", "2026-12-25T14:38:34.819468022Z", "2026-12-25T14:38:34+00:00"}) {
    SCOPED_TRACE(ok);
    auto t = parse_expiration(ok);
    ASSERT_TRUE(t);
    // The fraction is dropped before comparing, so .819468022 still matches second 34; its
    // precision is not checked here.
    EXPECT_EQ(floor<seconds>(*t), at);
  }
  // Near misses: +01:00 names a real instant but not in UTC, 30 February has the right digits but
  // is no date, and ten fraction digits are one more than the nine accepted above.
  for (const char* bad : {"", "2026-12-25", "2026-12-25T14:38:34", "2026-12-25T14:38:34+01:00", "2026-02-30T14:38:34Z",
                          "2026-12-25T24:00:00Z", "2026-12-25T14:38:34.Z", "2026-12-25T14:38:34.1234567890Z",
                          "2026-12-25 14:38:34Z", "1798209496"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_expiration(bad));
  }
}

TEST(CredentialAnswers, KeysOfABadShapeAreRefusedWithoutTheirValue) {
  // One byte over 16 KiB, all plain letters, so that only the length can get it refused.
  const std::string big(16 * 1024 + 1, 'T');
  struct Case {
    const char* id;
    std::string secret;
    std::optional<std::string> token;
    const char* error;
  };
  // A token of nullopt means there is none, which is no fault, so those rows must be blamed on the
  // id or the secret. An empty token is present and therefore refused.
  const Case cases[] = {
      {"", "SECRETX", std::nullopt, "the access key id"},
      {"AK/1", "SECRETX", std::nullopt, "the access key id"},
      {"AK", "", std::nullopt, "the secret access key"},
      {"AK", "SECRETX\r\nX-Injected: 1", std::nullopt, "the secret access key"},
      {"AK", "SECRETX", std::string("TOKENX\nX-Injected: 1"), "the session token"},
      {"AK", "SECRETX", big, "the session token"},
      {"AK", "SECRETX", std::string(""), "the session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto checked = checked_credentials(c.id, c.secret, c.token, std::nullopt, "test");
    ASSERT_FALSE(checked);
    const std::string text = checked.error().to_string();
    EXPECT_TRUE(text.starts_with(c.error)) << text;
    // SECRETX and TOKENX are markers that occur in no expected message, so finding one means the
    // error quotes the value it refuses.
    EXPECT_EQ(text.find("SECRETX"), std::string::npos);
    EXPECT_EQ(text.find("TOKENX"), std::string::npos);
  }
  // A slash is fine in a secret although "AK/1" is refused as an id above.
  EXPECT_TRUE(checked_credentials("AK", "S/+=", std::string("T"), std::string("2026-12-25T14:38:34Z"), "test"));
}

TEST(CredentialAnswers, StsAnswersAreCheckedBeforeUse) {
  const char* good =
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>sec</SecretAccessKey><SessionToken>tok</SessionToken>"
      "<Expiration>2026-12-25T14:38:34Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>";
  auto parsed = parse_sts_credentials(good, "web identity");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->credentials.access_key_id, "ASIA1");
  EXPECT_EQ(parsed->credentials.session_token->expose(), "tok");
  EXPECT_TRUE(parsed->expiration);
  // The oversized body is all blanks and so not XML either; expecting the size message shows that
  // the size is judged first. The last row has all four fields, which leaves the unreadable time
  // as the only ground for refusal.
  const std::pair<std::string, const char*> bad[] = {
      {"not xml <", "the STS answer is not XML"},
      {"<R><X><Other/></X></R>", "the STS answer holds no Credentials element"},
      {"<R><X><Credentials><AccessKeyId>A</AccessKeyId></Credentials></X></R>", "the STS answer lacks"},
      {std::string(64 * 1024 + 1, ' '), "the STS answer is larger than"},
      {"<R><X><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t"
       "</SessionToken><Expiration>tomorrow</Expiration></Credentials></X></R>",
       "the expiration is not"},
  };
  for (const auto& [body, error] : bad) {
    SCOPED_TRACE(error);
    auto r = parse_sts_credentials(body, "web identity");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(error)) << r.error().to_string();
  }
}

TEST(CredentialAnswers, StsErrorCodesAreReadOnlyWhenTheyLookLikeCodes) {
  EXPECT_EQ(sts_error_code("<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                           "<Message>quoted token</Message></Error></ErrorResponse>"),
            "InvalidIdentityToken");
  // The error element may also be the root itself, without ErrorResponse around it.
  EXPECT_EQ(sts_error_code("<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>"), "AccessDenied");
  // The last row holds a well-formed code under the wrong root, so the path to the element counts
  // as well as its content.
  for (const char* bad : {"", "not xml", "<ErrorResponse><Error><Code>has blank</Code></Error></ErrorResponse>",
                          "<ErrorResponse><Error><Code>\x1b[31m</Code></Error></ErrorResponse>", "<Other><Code>X</Code></Other>"}) {
    EXPECT_FALSE(sts_error_code(bad)) << bad;
  }
}

// The container token goes only where the SDKs send it.
TEST(CredentialAnswers, ContainerFullUriOnlyOverHttpsOrToLocalAddresses) {
  for (const char* ok : {"https://creds.example.com/x", "http://127.0.0.1:8080/x", "http://127.1.2.3/x",
                         "http://localhost/x", "http://[::1]:80/x", "http://169.254.170.2/v2/x",
                         "http://169.254.170.23/v1/x", "http://[fd00:ec2::23]/v1/x"}) {
    EXPECT_TRUE(container_uri_allowed(ok)) << ok;
  }
  for (const char* bad : {"http://example.com/x", "http://169.254.169.254/x", "http://10.0.0.1/x",
                          "http://127.0.0.1.example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    EXPECT_FALSE(container_uri_allowed(bad)) << bad;
  }
}

}  // namespace
}  // namespace kb::s3
