/*
 * Checks how a storage configuration is rendered and how a property is looked up in its public and
 * private forms. The rendering tests compare JSON and debug texts and search them for credentials
 * that must not show, first in the host's own forms and then in the backend's masked ones.
 * host::get_private reports which forms hold a key and points to the entries.
 * backend::get_private_conf returns the string to use, prefers the private one, and warns when a
 * public one is present. Log captures must be alive during the call whose warnings they check.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "host/private_lookup.hpp"
#include "model/redaction.hpp"
#include "src/backend/storage_properties.hpp"
#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb {
namespace {

using nlohmann::json;
using test::make_storage_config;

TEST(StorageConfigJsonTest, NullVolumeConfigRendersVolumeIdOnly) {
  // With a null volume configuration the volume shrinks to its id as a plain string, and the
  // absent strip prefix is left out, not written as null.
  auto c = make_storage_config("demo/**", nullptr, std::nullopt, "vol-7");
  json out = c.to_json_value();
  EXPECT_EQ(out.dump(), R"({"key_expr":"demo/**","volume":"vol-7"})");
}

TEST(StorageConfigJsonTest, ObjectVolumeConfigDropsPrivateAndSetsId) {
  // The "stale" id inside the volume configuration loses to the record's own volume id, and
  // `private` is dropped whole instead of being masked.
  auto c = make_storage_config("demo/example/**",
                               json{{"bucket", "b"},
                                    {"id", "stale"},
                                    {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}},
                               "demo/ex", "vol-7");
  // Comparing dumped text is stable because nlohmann's default object type keeps its keys sorted,
  // whatever the order they were given in.
  EXPECT_EQ(c.to_json_value().dump(), R"({"key_expr":"demo/example/**","strip_prefix":"demo/ex",)"
                                      R"("volume":{"bucket":"b","id":"vol-7"}})");
}

// The host knows no property of the plug-in: the plug-in masks its own
// credentials wherever it renders its configuration.
TEST(StorageConfigJsonTest, PublicCredentialsAreMasked) {
  // These credentials lie outside `private`, where dropping or masking that entry would not reach
  // them.
  auto c = make_storage_config(
      "demo/**", json{{"access_key", "AKIA-PUBLIC"}, {"secret_key", "s3cr3t"}, {"bucket", "b"}});
  json volume = backend::masked_status(c)["volume"];
  EXPECT_EQ(volume["access_key"], std::string(kRedactionMask));
  EXPECT_EQ(volume["secret_key"], std::string(kRedactionMask));
  EXPECT_EQ(volume["bucket"], "b");
  // Searches the whole document, so a copy of the key outside the volume would be noticed too.
  EXPECT_EQ(backend::masked_status(c).dump().find("AKIA-PUBLIC"), std::string::npos);
  const std::string debug = backend::masked_debug_string(c);
  EXPECT_EQ(debug.find("AKIA-PUBLIC"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("s3cr3t"), std::string::npos) << debug;
  // The record itself keeps the real values for the lookup.
  EXPECT_EQ(c.volume_cfg["access_key"], "AKIA-PUBLIC");
}

TEST(StorageConfigDebugTest, NamesEveryFieldInOrderAndMasksPrivate) {
  auto c = make_storage_config(
      "demo/**",
      json{{"bucket", "b"}, {"private", {{"access_key", "AK-PRIV"}, {"secret_key", "SK-PRIV"}}}});
  c.name = "my-storage";
  // Each pair is seconds and nanoseconds; the first, {3, 0}, is the publication interval checked
  // below.
  c.replica_config = host::ReplicaConfig{{3, 0}, {0, 250}, {1, 5}};
  std::string s = c.debug_string();
  EXPECT_TRUE(s.starts_with("StorageConfig { ")) << s;
  EXPECT_EQ(s.find("AK-PRIV"), std::string::npos) << s;
  EXPECT_EQ(s.find("SK-PRIV"), std::string::npos) << s;
  // Only the value is masked: the property name stays, so a reader can tell that a key was
  // configured.
  EXPECT_NE(s.find(R"("access_key":"***")"), std::string::npos) << s;
  EXPECT_NE(s.find("\"my-storage\""), std::string::npos) << s;
  EXPECT_NE(s.find("strip_prefix: None"), std::string::npos) << s;
  EXPECT_NE(s.find("publication_interval: Duration { secs: 3, nanos: 0 }"), std::string::npos) << s;
  std::vector<std::string> fields = {"name:",      "key_expr:",   "complete:",      "strip_prefix:",
                                     "volume_id:", "volume_cfg:", "replica_config:"};
  // Each search starts where the previous field was found, which checks order as well as presence.
  // If volume_id: stood only before strip_prefix:, the search from strip_prefix: onwards would
  // find nothing.
  std::size_t at = 0;
  for (const auto& f : fields) {
    std::size_t next = s.find(f, at);
    ASSERT_NE(next, std::string::npos) << f << " missing or out of order in " << s;
    at = next;
  }
}

// A plain string has no member names under which single values could be masked, so none of it may
// appear.
TEST(StorageConfigDebugTest, PrivateThatIsNotAnObjectIsMaskedWhole) {
  auto c = make_storage_config("demo/**", json{{"private", "AK:SK-hidden"}});
  EXPECT_EQ(c.debug_string().find("SK-hidden"), std::string::npos);
}

// Which form the lookup found, and the texts it refers to ("" when absent).
struct Found {
  // The texts are JSON dumps, so a string keeps its quotes: pub is stored as "pub" with them, and
  // the number 1 as 1.
  std::string kind, public_value, private_value;
  bool operator==(const Found&) const = default;
};

Found describe(const host::PrivateLookupResult& r) {
  // One overload for each alternative and no catch-all, so an alternative added to the result
  // without a matching overload does not compile.
  struct V {
    Found operator()(host::NotFound) const { return {"NotFound", "", ""}; }
    Found operator()(host::Private p) const { return {"Private", "", p.value->dump()}; }
    Found operator()(host::Public p) const { return {"Public", p.value->dump(), ""}; }
    Found operator()(host::Both b) const {
      return {"Both", b.public_value->dump(), b.private_value->dump()};
    }
  };
  return std::visit(V{}, r);
}

TEST(PrivateLookupTest, CombinesPublicAndPrivateForms) {
  struct Case {
    json object;
    Found expected;
  };
  // The last rows cover a `private` that cannot hold the key. The string "k" is not taken for a
  // member named k, and null or an object without the key count as not found. Braced lists of
  // pairs that start with a string become JSON objects.
  std::vector<Case> cases = {
      {json::object(), {"NotFound", "", ""}},
      {json{{"k", "pub"}}, {"Public", "\"pub\"", ""}},
      {json{{"private", {{"k", 1}}}}, {"Private", "", "1"}},
      {json{{"k", "pub"}, {"private", {{"k", "priv"}}}}, {"Both", "\"pub\"", "\"priv\""}},
      {json{{"k", "pub"}, {"private", "k"}}, {"Public", "\"pub\"", ""}},
      {json{{"private", {{"other", "x"}}}}, {"NotFound", "", ""}},
      {json{{"private", nullptr}}, {"NotFound", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(host::get_private(c.object, "k")), c.expected) << c.object.dump();
  }
}

TEST(PrivateLookupTest, RefersToTheObjectsEntries) {
  json object{{"k", "pub"}, {"private", {{"k", "priv"}}}};
  auto both = std::get<host::Both>(host::get_private(object, "k"));
  // Comparing addresses shows that the result points into the object and copies nothing, so the
  // object must outlive it. Both keys exist, so operator[] inserts nothing here.
  EXPECT_EQ(both.public_value, &object["k"]);
  EXPECT_EQ(both.private_value, &object["private"]["k"]);
}

class PrivateConfTest : public ::testing::Test {
 protected:
  // Made anew for each test of the fixture, so records from one test do not reach the next.
  test::LogCapture warnings{log::kConfigTarget, spdlog::level::warn};
};

// The line breaks, the indentation and the space after `private:` are part of the message and are
// compared exactly, so they must not be tidied.
const std::string kW1 =
    "Value \"***\" is given for `access_key` publicly (i.e. is visible by anyone who can fetch\n"
    "                the router configuration). You may want to replace `access_key: \"***\"` "
    "with `private: \n"
    "                {access_key: \"***\"}`";

// `negation` is "" or "not " with its trailing space. Either way two spaces stand before "the
// same": "which is  the same as" and "which is not  the same as".
std::string w2(const std::string& negation) {
  return "Value \"***\" is given for `access_key` publicly, but a private value also exists. \n"
         "                The private value will be used, but the public value, which is " +
         negation +
         " the same as\n"
         "                 the private one, will still be visible in configurations.";
}

TEST_F(PrivateConfTest, ResultsAndWarningsByteForByte) {
  struct Case {
    json object;
    std::optional<std::string> expected;
    std::vector<std::string> records;
  };
  // A public value always brings one warning, even when the private value wins. Equal and
  // different values give different texts, and in the last row a `private` that is a plain string
  // is ignored, so PUB is used with the public-only warning.
  std::vector<Case> cases = {
      {json::object(), std::nullopt, {}},
      {json{{"private", {{"access_key", "PRIV"}}}}, "PRIV", {}},
      {json{{"access_key", "PUBLIC-AK"}}, "PUBLIC-AK", {kW1}},
      {json{{"access_key", "SAME"}, {"private", {{"access_key", "SAME"}}}}, "SAME", {w2("")}},
      {json{{"access_key", "PUB"}, {"private", {{"access_key", "PRIV"}}}}, "PRIV", {w2("not ")}},
      {json{{"access_key", "PUB"}, {"private", "PRIV"}}, "PUB", {kW1}},
  };
  for (const auto& c : cases) {
    // A capture for each row, so that its texts hold the records of this one lookup.
    test::LogCapture capture{log::kConfigTarget, spdlog::level::warn};
    auto r = backend::get_private_conf(c.object, "access_key");
    // Two layers: the result says whether the lookup failed, and the optional inside says whether
    // the property exists. An absent property is a success that holds nullopt.
    ASSERT_TRUE(r.has_value()) << c.object.dump() << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.object.dump();
    EXPECT_EQ(capture.texts(), c.records) << c.object.dump();
  }
}

// The two lookups reach both warning texts, first with a differing private value and then with the
// public value alone.
TEST_F(PrivateConfTest, WarningNeverShowsTheValue) {
  (void)backend::get_private_conf(json{{"secret_key", "TOPSECRET"}, {"private", {{"secret_key", "X"}}}},
                             "secret_key");
  (void)backend::get_private_conf(json{{"secret_key", "TOPSECRET"}}, "secret_key");
  auto records = warnings.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, spdlog::level::warn);
    EXPECT_EQ(r.text.find("TOPSECRET"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("`secret_key`"), std::string::npos) << r.text;
  }
}

TEST_F(PrivateConfTest, NoRecordWhenWarningsAreDisabled) {
  // The public value alone would normally bring a warning; at level err it is not recorded, and
  // the lookup must still return the value.
  test::LogCapture errors_only{log::kConfigTarget, spdlog::level::err};
  auto r = backend::get_private_conf(json{{"access_key", "PUB"}}, "access_key");
  EXPECT_EQ(r.value(), "PUB");
  EXPECT_TRUE(errors_only.records().empty());
}

TEST_F(PrivateConfTest, NonStringInEitherFormFails) {
  // Both forms are checked, not just the one that would be used: a valid public value does not
  // excuse a bad private one, nor the reverse. An explicit null counts as a non-string, not as
  // absent.
  std::vector<json> objects = {
      json{{"access_key", 5}},
      json{{"private", {{"access_key", true}}}},
      json{{"access_key", "valid"}, {"private", {{"access_key", 42}}}},
      json{{"access_key", nullptr}, {"private", {{"access_key", "valid"}}}},
  };
  for (const auto& object : objects) {
    auto r = backend::get_private_conf(object, "access_key");
    ASSERT_FALSE(r.has_value()) << object.dump();
    const ZError* z = r.error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->message, "Optional property `access_key` must be a string");
    EXPECT_EQ(z->code.get(), -128);
  }
  // A failed lookup logs nothing, even for the third object, whose public value is a valid string.
  EXPECT_TRUE(warnings.records().empty());
}

}  // namespace
}  // namespace kb
