#include <gtest/gtest.h>

#include "src/s3/request_runner.hpp"
#include "src/s3/sigv4.hpp"

namespace kb::s3 {
namespace {

// A key kept past its day or region would sign every later request wrongly.
TEST(DayKeyCache, GivesTheKeyOfTheDayAndRegionAskedFor) {
  const Credentials creds{"AK", SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), std::nullopt, "test"};
  DayKeyCache cache;
  const std::pair<const char*, const char*> asks[] = {
      {"20130524", "us-east-1"}, {"20130524", "us-east-1"}, {"20130525", "us-east-1"},
      {"20130525", "eu-west-1"}, {"20130524", "us-east-1"},
  };
  for (const auto& [day, region] : asks) {
    SCOPED_TRACE(std::string(day) + " " + region);
    EXPECT_EQ(cache.key_for(creds, region, day), signing_key(creds.secret_access_key.expose(), day, region, "s3"));
  }
}

// Renewed credentials sign with their own key from their first request on.
TEST(DayKeyCache, GivesTheKeyOfTheCredentialsAskedFor) {
  const Credentials first{"AK1", SecretString("secret-one"), std::nullopt, "test"};
  const Credentials renewed{"AK2", SecretString("secret-two"), SecretString("token"), "test"};
  const Credentials same_id{"AK2", SecretString("secret-three"), SecretString("token"), "test"};
  DayKeyCache cache;
  for (const Credentials* c : {&first, &renewed, &first, &same_id}) {
    SCOPED_TRACE(c->access_key_id);
    EXPECT_EQ(cache.key_for(*c, "us-east-1", "20261225"),
              signing_key(c->secret_access_key.expose(), "20261225", "us-east-1", "s3"));
  }
}

}  // namespace
}  // namespace kb::s3
