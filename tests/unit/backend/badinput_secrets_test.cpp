// Secrets never show in the clear: the credentials types in every printed
// form, and private configuration values of any kind in every rendering of a
// storage's record.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "src/s3/credentials.hpp"
#include "tests/support/json_kinds.hpp"
#include "tests/support/storage_config.hpp"

namespace kb {
namespace {

using nlohmann::json;

constexpr std::string_view kSecret = "s3cr3t-Value-7Q";
constexpr std::string_view kToken = "t0ken-Value-9Z";

void expect_hidden(const std::string& label, const std::string& rendered) {
  EXPECT_EQ(rendered.find(kSecret), std::string::npos) << label << ": " << rendered;
  EXPECT_EQ(rendered.find(kToken), std::string::npos) << label << ": " << rendered;
}

TEST(BadInputSecrets, CredentialTypesNeverPrintTheirSecrets) {
  const s3::SecretString secret{std::string(kSecret)};
  const s3::Credentials credentials{"AKIDVISIBLE", secret, s3::SecretString(std::string(kToken)),
                                    "korvo-s3-backend"};
  const std::vector<s3::SecretString> many = {secret, secret};
  const std::vector<std::pair<std::string, std::string>> renderings = {
      {"secret", fmt::format("{}", secret)},
      {"secret padded", fmt::format("{:>40}", secret)},
      {"secret centred", fmt::format("{:*^60}", secret)},
      {"secret precision", fmt::format("{:.100}", secret)},
      {"secret list", fmt::format("{}", many)},
      {"secret joined", fmt::format("{}", fmt::join(many, ","))},
      {"credentials", fmt::format("{}", credentials)},
      {"credentials padded", fmt::format("{:>200}", credentials)},
      {"gtest secret", ::testing::PrintToString(secret)},
      {"gtest credentials", ::testing::PrintToString(credentials)},
  };
  for (const auto& [label, text] : renderings) {
    expect_hidden(label, text);
    // A byte dump would hide the secret from a text search, not from a reader.
    EXPECT_NE(text.find(kRedactionMask), std::string::npos) << label << ": " << text;
  }
  // The access key is not a secret: the rendering says which key is in use.
  EXPECT_NE(fmt::format("{}", credentials).find("korvo-s3-backend"), std::string::npos);
}

// Whatever kind a private value has, and however deep it sits, neither the
// status rendering nor the diagnostic rendering shows it.
TEST(BadInputSecrets, PrivateValuesOfEveryKindStayHidden) {
  const std::string s(kSecret);
  std::vector<json> privates = {
      json{{"access_key", s}, {"secret_key", s}},
      json{{"secret_key", json::array({s, json{{"deeper", s}}})}},
      json{{"nested", json{{"a", json{{"b", s}}}}}},
      json::array({s}),
      json(s),
  };
  for (const auto& kind : test::every_json_kind()) privates.push_back(json{{"secret_key", kind.value}, {"x", s}});
  for (const auto& p : privates) {
    SCOPED_TRACE(p.dump());
    auto config = test::make_storage_config("demo/**", json{{"bucket", "bkt"}, {"private", p}}, "demo");
    expect_hidden("to_json_value", config.to_json_value().dump());
    expect_hidden("debug_string", config.debug_string());
  }
}

}  // namespace
}  // namespace kb
