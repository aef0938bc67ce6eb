// Every JSON kind for every volume property, through create_volume of the
// loaded library: the documented error or acceptance, never a crash.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/backend/os_error.hpp"
#include "tests/support/json_kinds.hpp"
#include "tests/support/loaded_plugin.hpp"

namespace kb {
namespace {

using nlohmann::json;

const std::string kValidRoots = std::string(KB_TEST_DATA_DIR) + "/tls/two_roots.pem";

// The message of a ZError, or the whole text of any other error.
std::string message_of(const Error& e) {
  const ZError* z = e.as<ZError>();
  return z != nullptr ? z->message : e.to_string();
}

struct Expectation {
  json properties;
  std::optional<std::string> error;  // none: the volume is made
};

void expect_outcome(const std::string& label, const Expectation& x) {
  SCOPED_TRACE(label + ": " + x.properties.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200));
  auto volume = test::create_loaded_volume(x.properties);
  if (!x.error) {
    ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
    EXPECT_TRUE((*volume)->get_admin_status().contains("version"));
    return;
  }
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(message_of(volume.error()), *x.error);
}

TEST(BadInputVolumeProperties, EveryKindForUrlAndRegion) {
  for (const char* key : {"url", "region"}) {
    const std::string wrong = fmt::format("Property '{}' for S3 Backend must be a string.", key);
    for (const auto& kind : test::every_json_kind()) {
      const bool is_string = kind.value.is_string();
      expect_outcome(std::string(key) + " " + kind.name,
                     {json{{key, kind.value}}, is_string ? std::nullopt : std::optional(wrong)});
    }
  }
}

TEST(BadInputVolumeProperties, EveryKindForTls) {
  for (const auto& kind : test::every_json_kind()) {
    // An object without the certificate entry fails on that entry instead.
    const std::string expected = kind.value.is_object() ? "Missing property root_ca_certificate."
                                                        : "Property tls is malformed.";
    expect_outcome("tls " + kind.name, {json{{"tls", kind.value}}, expected});
  }
}

TEST(BadInputVolumeProperties, EveryKindForTheRootCertificate) {
  const std::string wrong =
      "Property root_ca_certificate must be of type string and point to the path of the root "
      "certificate.";
  for (const auto& kind : test::every_json_kind()) {
    // Strings name files that do not exist, relative to the working directory.
    const std::string expected = kind.value.is_string() ? "No such file or directory" : wrong;
    expect_outcome("root_ca_certificate " + kind.name,
                   {json{{"tls", {{"root_ca_certificate", kind.value}}}}, expected});
  }
  expect_outcome("valid file", {json{{"tls", {{"root_ca_certificate", kValidRoots}}}}, std::nullopt});
}

// Texts are not checked when the volume is made; endpoint faults show at storage creation.
TEST(BadInputVolumeProperties, OddTextsAreAcceptedAsTheyAre) {
  const std::vector<std::string> texts = {
      std::string("http://127.0.0.1:1/\0tail", 24),
      std::string(1 << 20, 'u'),
      "\xff\xfe not UTF-8",
      "  ",
      "http://[::1",
  };
  for (const auto& text : texts) {
    expect_outcome("url", {json{{"url", text}}, std::nullopt});
    expect_outcome("region", {json{{"region", text}}, std::nullopt});
  }
}

// A wrong earlier property hides every later one, whatever their kinds.
TEST(BadInputVolumeProperties, FirstWrongPropertyWinsForAnyMix) {
  for (const auto& kind : test::every_json_kind()) {
    if (kind.value.is_string()) continue;
    expect_outcome("url first", {json{{"url", kind.value}, {"region", kind.value}, {"tls", kind.value}},
                                 "Property 'url' for S3 Backend must be a string."});
    expect_outcome("region next", {json{{"url", "http://x"}, {"region", kind.value}, {"tls", kind.value}},
                                   "Property 'region' for S3 Backend must be a string."});
  }
}

}  // namespace
}  // namespace kb
