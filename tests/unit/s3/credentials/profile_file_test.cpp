/*
 * Checks the reader of AWS credentials and config files with two tables of small texts. Accepted
 * text becomes a map from profile name to that profile's settings, in which one key is looked up;
 * refused text gives an error that names the line. The kind passed with the text decides how a
 * header is read: [dev] opens profile dev in a credentials file but no profile in a config file.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/s3/credentials/profile_file.hpp"

namespace kb::s3 {
namespace {

// One text and the one setting looked up in it. An empty value differs from nullptr: the key must
// then be present with nothing after its '='.
struct Case {
  const char* what;
  ProfileFileKind kind;
  const char* text;
  const char* profile;
  const char* key;
  const char* value;  // nullptr: the key (or the profile) is absent
};

TEST(ProfileFile, ReadsTheDocumentedSyntax) {
  using K = ProfileFileKind;
  // The second and third rows differ mainly by one leading blank: with it the line is dropped as
  // nested, without it the outer blanks and the carriage return are trimmed and "s e" remains.
  // "ab==" shows that the line splits at its first '='.
  const Case cases[] = {
      {"plain", K::Credentials, "[default]\naws_access_key_id=AK\n", "default", "aws_access_key_id", "AK"},
      {"an indented line is a nested setting, not a key", K::Credentials, "[ dev ]\n  \t\n aws_secret_access_key  =  s e  \n", "dev",
       "aws_secret_access_key", nullptr},
      {"blanks inside the value stay", K::Credentials, "[dev]\naws_secret_access_key  =  s e  \r\n", "dev",
       "aws_secret_access_key", "s e"},
      {"keys lowercased", K::Credentials, "[dev]\nAWS_Access_Key_ID = AK\n", "dev", "aws_access_key_id", "AK"},
      {"comments of both kinds", K::Credentials, "# top\n[dev]\n; note\n#aws_access_key_id = NO\naws_access_key_id = AK\n",
       "dev", "aws_access_key_id", "AK"},
      {"a hash inside a value is kept", K::Credentials, "[dev]\naws_secret_access_key = ab#cd\n", "dev",
       "aws_secret_access_key", "ab#cd"},
      {"an '=' inside a value is kept", K::Credentials, "[dev]\naws_session_token = ab==\n", "dev", "aws_session_token",
       "ab=="},
      {"later key wins", K::Credentials, "[dev]\nregion = a\nregion = b\n", "dev", "region", "b"},
      {"sections of one profile merge", K::Credentials, "[dev]\na = 1\n[other]\na = 2\n[dev]\nb = 3\n", "dev", "a", "1"},
      {"config: [profile x]", K::Config, "[profile dev]\nregion = eu-west-1\n", "dev", "region", "eu-west-1"},
      {"config: [default] without 'profile'", K::Config, "[default]\nregion = us-east-1\n", "default", "region",
       "us-east-1"},
      {"config: a bare [x] is no profile", K::Config, "[dev]\nregion = eu-west-1\n", "dev", "region", nullptr},
      {"config: [sso-session x] is no profile", K::Config, "[sso-session dev]\nregion = eu-west-1\n", "dev", "region",
       nullptr},
      {"credentials: [profile x] is a profile named so", K::Credentials, "[profile dev]\na = 1\n", "profile dev", "a",
       "1"},
      {"nested settings are skipped", K::Config, "[profile dev]\ns3 =\n  max_concurrent_requests = 20\nregion = x\n", "dev",
       "max_concurrent_requests", nullptr},
      {"the key before nested settings stays", K::Config, "[profile dev]\ns3 =\n  a = 1\nregion = x\n", "dev", "region",
       "x"},
      {"no final newline", K::Credentials, "[dev]\na = 1", "dev", "a", "1"},
      {"empty value", K::Credentials, "[dev]\na =\n", "dev", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto profiles = parse_profile_file(c.text, c.kind);
    // No row may fail to parse: sections that are no profile and nested lines are passed over, not
    // refused.
    ASSERT_TRUE(profiles) << profiles.error().to_string();
    auto profile = profiles->find(c.profile);
    // Absent covers both a missing profile, as for a bare [dev] in a config file, and a profile
    // without the key, as for a nested setting. The end check comes first because that iterator
    // must not be dereferenced.
    if (c.value == nullptr) {
      EXPECT_TRUE(profile == profiles->end() || !profile->second.contains(c.key));
      continue;
    }
    ASSERT_NE(profile, profiles->end());
    auto value = profile->second.find(c.key);
    ASSERT_NE(value, profile->second.end());
    EXPECT_EQ(value->second, c.value);
  }
}

TEST(ProfileFile, RefusesBrokenLinesByNumberWithoutTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {"aws_secret_access_key = SECRET1\n", "line 1: a setting comes before any [section]"},
      {"[dev]\nSECRET1\n", "line 2: expected [section], key = value or a comment"},
      {"[dev]\n= SECRET1\n", "line 2: the key before '=' is empty"},
      {"[dev\na = SECRET1\n", "line 1: a section header must end with ']'"},
      {"\n\n[ ]\n", "line 3: the section name is empty"},
      {"  nested = SECRET1\n", "line 1: a setting comes before any [section]"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto profiles = parse_profile_file(text, ProfileFileKind::Credentials);
    ASSERT_FALSE(profiles);
    const std::string message = profiles.error().to_string();
    EXPECT_TRUE(message.starts_with(error)) << message;
    // A line that cannot be read may well hold a key, so the message gives its number and never
    // its text.
    EXPECT_EQ(message.find("SECRET1"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace kb::s3
