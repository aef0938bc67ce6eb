/*
 * Creates volumes from JSON properties and checks what is accepted, the exact error texts, the
 * debug records and the admin status. Most tests go through the built plug-in, which is opened
 * once for the suite and hands out a creation function, so they see only the public volume
 * interface. One test calls the creation function linked into the test program, as it has to cast
 * to the concrete volume type to read the endpoint, region and TLS settings. The last one covers
 * opening libraries that cannot serve as a plug-in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/loader.hpp"
#include "src/backend/volume.hpp"
#include "src/backend/volume.hpp"
#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"

namespace kb {
namespace {

using nlohmann::json;

const std::string kTlsData = std::string(KB_TEST_DATA_DIR) + "/tls/";

// Every test uses the same volume name, so only the properties differ between cases.
host::VolumeConfig volume_config(json properties) {
  host::VolumeConfig c;
  c.name = "s3";
  c.properties = std::move(properties);
  return c;
}

// The built plug-in, loaded once; whatever it returns is released before it.
class LoadedPluginTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. If the library does not open, the assertion
  // leaves here early and plugin_ stays null.
  static void SetUpTestSuite() {
    auto lib = host::PluginLibrary::open(KB_PLUGIN_PATH);
    ASSERT_TRUE(lib.has_value()) << lib.error().to_string();
    // Held by a plain pointer so that its end is set by TearDownTestSuite and not by the
    // destruction of statics at program exit.
    plugin_ = new host::PluginLibrary(std::move(*lib));
  }
  static void TearDownTestSuite() {
    // By now the volumes are gone, as each is a local of the test that made it. That order
    // matters: a volume's code, its destructor included, lives in the library.
    delete plugin_;
    plugin_ = nullptr;
  }
  // create_volume() gives the plug-in's entry function, and the second pair of parentheses calls
  // it with the configuration.
  static Result<std::unique_ptr<host::Volume>> create(json properties) {
    return plugin_->create_volume()(volume_config(std::move(properties)));
  }
  // An error of another kind comes back with a prefix, so a comparison with an expected message
  // fails and shows what was returned instead.
  static std::string error_message(const Error& e) {
    const ZError* z = e.as<ZError>();
    return z != nullptr ? z->message : "not a ZError: " + e.to_string();
  }

  static host::PluginLibrary* plugin_;
};
host::PluginLibrary* LoadedPluginTest::plugin_ = nullptr;

TEST_F(LoadedPluginTest, RejectsMalformedPropertiesInOrder) {
  struct Case {
    json properties;
    std::string message;
  };
  const std::string url_error = "Property 'url' for S3 Backend must be a string.";
  const std::string region_error = "Property 'region' for S3 Backend must be a string.";
  // Properties are checked in the order url, region, tls, and the first bad one decides the
  // message: the second case has all three wrong and reports only the url. A null url is not the
  // same as an absent one and is refused. The last two cases have a well-formed tls object, so
  // their messages come from the checks on its contents.
  std::vector<Case> cases = {
      {json{{"url", 9000}}, url_error},
      {json{{"url", 9000}, {"region", false}, {"tls", "x"}}, url_error},
      {json{{"url", nullptr}}, url_error},
      {json{{"url", "http://127.0.0.1:9000"}, {"region", true}}, region_error},
      {json{{"region", json::array()}, {"tls", 1}}, region_error},
      {json{{"tls", "/etc/ssl/ca.pem"}}, "Property tls is malformed."},
      {json{{"tls", json::array()}}, "Property tls is malformed."},
      {json{{"tls", json::object()}}, "Missing property root_ca_certificate."},
      {json{{"tls", {{"root_ca_certificate", 1}}}},
       "Property root_ca_certificate must be of type string and point to the path of the root "
       "certificate."},
  };
  for (const auto& c : cases) {
    auto volume = create(c.properties);
    ASSERT_FALSE(volume.has_value()) << c.properties.dump();
    EXPECT_EQ(error_message(volume.error()), c.message) << c.properties.dump();
  }
}

TEST_F(LoadedPluginTest, MissingCertificateFileFailsWithTheSystemsText) {
  auto volume = create(json{{"tls", {{"root_ca_certificate", kTlsData + "absent.pem"}}}});
  ASSERT_FALSE(volume.has_value());
  // The system's text arrives as it is, with no prefix from the volume.
  EXPECT_EQ(volume.error().to_string(), "No such file or directory");
}

TEST_F(LoadedPluginTest, AcceptsWellFormedProperties) {
  // Creation checks types, not meaning: a url that is no url and an empty region both pass, and
  // unknown properties are ignored.
  std::vector<json> accepted = {
      json::object(),
      json{{"url", "not a url at all"}, {"region", ""}},
      json{{"url", "https://127.0.0.1:9443"},
           {"region", "eu-west-1"},
           {"tls", {{"root_ca_certificate", kTlsData + "two_roots.pem"}}},
           {"unrelated", 1}},
  };
  for (const auto& properties : accepted) {
    auto volume = create(properties);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // volume that was made.
    EXPECT_TRUE(volume.has_value()) << properties.dump() << ": " << volume.error().to_string();
  }
}

TEST_F(LoadedPluginTest, EmptyPropertiesLogWhatIsMissing) {
  // Set up before the creation, since the records are written while it runs.
  test::LogCapture debug{log::kLibTarget, spdlog::level::debug};
  auto volume = create(json::object());
  ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
  auto texts = debug.texts();
  // Exactly three, in this order: the version, then url, then region. The missing tls property
  // leaves no record here.
  ASSERT_EQ(texts.size(), 3u);
  // Only the start is compared, as the rest depends on the compiler that built the plug-in.
  EXPECT_TRUE(texts[0].starts_with("S3 Backend v0.7.0-rc built with g++ ")) << texts[0];
  // The space after the full stop is part of the text.
  EXPECT_EQ(texts[1], "Property 'url' was not specified. ");
  EXPECT_EQ(texts[2], "Property 'region' was not specified. ");
}

TEST_F(LoadedPluginTest, AdminStatusIsTheVersionOnly) {
  auto first = create(json::object());
  // Configured differently from the first and alive beside it, to show that the status does not
  // depend on the properties.
  auto second = create(json{{"url", "http://127.0.0.1:1"}});
  ASSERT_TRUE(first.has_value() && second.has_value());
  json status = (*first)->get_admin_status();
  ASSERT_TRUE(status.is_object());
  // A size of one proves that nothing else, such as the url, is exposed in the status.
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status["version"].is_string());
  EXPECT_TRUE(status["version"].get<std::string>().starts_with("v0.7.0-rc built with g++ "));
  EXPECT_EQ((*first)->get_admin_status(), status);
  EXPECT_EQ((*second)->get_admin_status(), status);
}

TEST_F(LoadedPluginTest, GivesNoInterceptors) {
  auto volume = create(json::object());
  ASSERT_TRUE(volume.has_value());
  EXPECT_FALSE((*volume)->incoming_data_interceptor().has_value());
  EXPECT_FALSE((*volume)->outgoing_data_interceptor().has_value());
}

// What the volume keeps for its storages; only visible from inside the plug-in.
TEST(S3BackendTest, KeepsEndpointRegionAndTlsSettings) {
  auto volume = backend::create_volume(
      volume_config(json{{"url", "not a url"},
                         {"region", "r1"},
                         {"tls", {{"root_ca_certificate", kTlsData + "two_roots.pem"}}}}));
  ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
  // The pointer does not own the volume and is valid only as long as `volume` is. The cast gives
  // null for any other type, which the next line catches.
  auto* backend = dynamic_cast<backend::S3Volume*>(volume->get());
  ASSERT_NE(backend, nullptr);
  // Kept exactly as configured, without being parsed or normalised.
  EXPECT_EQ(backend->endpoint(), "not a url");
  EXPECT_EQ(backend->region(), "r1");
  ASSERT_TRUE(backend->tls_config().has_value());
  EXPECT_NE(backend->tls_config()->settings()->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);

  auto bare = backend::create_volume(volume_config(json::object()));
  ASSERT_TRUE(bare.has_value());
  auto* bare_backend = dynamic_cast<backend::S3Volume*>(bare->get());
  ASSERT_NE(bare_backend, nullptr);
  // An absent property stays absent, which is distinct from an empty string.
  EXPECT_EQ(bare_backend->endpoint(), std::nullopt);
  EXPECT_EQ(bare_backend->region(), std::nullopt);
  EXPECT_FALSE(bare_backend->tls_config().has_value());
}

TEST(PluginLibraryTest, ReportsAMissingFileOrSymbol) {
  // The error must give both the path that was asked for and the system's reason.
  auto missing = host::PluginLibrary::open("/nonexistent/libkbackend_s3.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("/nonexistent/libkbackend_s3.so"), std::string::npos);
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos)
      << missing.error().to_string();

  // A real library that loads but has no such entry point: open() itself must refuse it, so the
  // lack shows before anyone tries to create a volume.
  auto no_entry = host::PluginLibrary::open("libm.so.6");
  ASSERT_FALSE(no_entry.has_value());
  EXPECT_NE(no_entry.error().to_string().find("does not export `create_volume`"), std::string::npos)
      << no_entry.error().to_string();
}

}  // namespace
}  // namespace kb
