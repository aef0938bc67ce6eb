// Object names with every byte class, through the loaded library against the
// local store: names that are key expressions come back exactly; names that
// are not are skipped by wildcard queries; an over-long key is the store's
// own clear refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/key_expr/borrowed.hpp"
#include "tests/support/s3_plugin_fixture.hpp"

namespace kb::test {
namespace {

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Bytes with a meaning in key expressions; every other byte is ordinary.
bool special(unsigned char c) { return c == '/' || c == '*' || c == '$' || c == '#' || c == '?'; }

std::vector<std::string> names_of_every_class() {
  std::vector<std::string> names;
  for (int b = 0x01; b <= 0x7f; ++b) {
    if (!special(static_cast<unsigned char>(b))) names.push_back("b" + std::string(1, static_cast<char>(b)) + "e");
  }
  // Bytes from 0x80 up, as the UTF-8 characters they begin or continue.
  for (int cp = 0x80; cp <= 0xff; ++cp) {
    names.push_back("u" + std::string{static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))});
  }
  const std::vector<std::string> texts = {
      "a b",   " lead",  "trail ", "+",      "a+b",   "%",         "%20",        "%2F",     "100%",
      "=&;,",  "~'\"",   "é",      "日本語", "🙂",    "x/y/z",     "multi/é/🙂",   "a$*b",    "\t",
      "\x01\x1f\x7f",    "CON",    " ",      "  ",     "..",     ".",     "a/../b",    "a/./b",        "-",       "_",
  };
  names.insert(names.end(), texts.begin(), texts.end());
  return names;
}

std::set<std::string> keys_of(const std::vector<Sample>& samples) {
  std::set<std::string> keys;
  for (const auto& s : samples) keys.insert(std::string(s.key_expr.as_str()));
  return keys;
}

TEST(BadInputNames, EveryByteClassRoundTrips) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("names");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  std::set<std::string> expected;
  for (const auto& name : names_of_every_class()) {
    const std::string key = "demo/" + name;
    SCOPED_TRACE("name " + hex(name));
    ASSERT_TRUE(keyexpr::try_from(key).has_value()) << "fixture fault";
    auto put = plugin.put(**storage, key, "payload of " + hex(name), KnownEncoding::TextPlain);
    ASSERT_TRUE(put) << put.error().to_string();
    expected.insert(key);
    if (name.find("$*") != std::string::npos) continue;  // a pattern, not one key to read
    auto got = plugin.query(**storage, key);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(payload_text(got->front()), "payload of " + hex(name));
  }

  auto names = plugin.object_names(bucket);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(names->size(), expected.size());

  auto all = plugin.query(**storage, "demo/**");
  ASSERT_TRUE(all) << all.error().to_string();
  const std::set<std::string> got = keys_of(*all);
  for (const auto& k : expected) EXPECT_TRUE(got.count(k)) << "missing from the wildcard query: " << hex(k);
  EXPECT_EQ(got.size(), expected.size());

  for (const auto& k : expected) {
    auto removed = plugin.remove(**storage, k);
    EXPECT_TRUE(removed) << hex(k) << ": " << removed.error().to_string();
  }
  auto after = plugin.query(**storage, "demo/**");
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_TRUE(after->empty()) << after->size() << " left";
}

// Objects written by another program under names that form no key expression
// are passed over; the valid ones beside them still come back.
TEST(BadInputNames, NamesThatAreNoKeyExpressionAreSkipped) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("foreign");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  const std::vector<std::string> foreign = {"a#b", "c?d", "e*", "f$", "$*", "x//y", "trail/", "**/**", "g/**/*"};
  const std::vector<std::string> valid = {"ok", "//lead", "/one"};  // leading slashes are dropped
  auto direct = plugin.direct_bucket(bucket);
  for (const auto& name : foreign) {
    auto put = plugin.runtime().run(direct.wire->put_object(s3::PutObjectInput(bucket, name, {'f'})));
    ASSERT_TRUE(put) << name << ": " << put.error().to_string();
  }
  for (const auto& name : valid) {
    auto put = plugin.runtime().run(direct.wire->put_object(s3::PutObjectInput(bucket, name, {'v'})));
    ASSERT_TRUE(put) << name << ": " << put.error().to_string();
  }
  for (const std::string query : {"demo/**", "demo/*", "**"}) {
    SCOPED_TRACE(query);
    auto got = plugin.query(**storage, query);
    ASSERT_TRUE(got) << got.error().to_string();
    const auto keys = keys_of(*got);
    for (const auto& k : keys) EXPECT_TRUE(k == "demo/ok" || k == "demo/lead" || k == "demo/one") << k;
    EXPECT_TRUE(keys.count("demo/ok"));
    EXPECT_TRUE(keys.count("demo/lead"));
  }
}

// The store keeps names of at most 1 KiB: a longer key is its refusal, told
// as a clear error; a query of that size simply finds nothing.
TEST(BadInputNames, KeyOf64KiBGetsTheStoresRefusal) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("longkey"), {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  std::string name = "k";
  while (name.size() < 64 * 1024) name += "/chunk";
  auto put = plugin.put(**storage, "demo/" + name, "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(put);
  const std::string text = put.error().to_string();
  EXPECT_TRUE(text.starts_with("Put operation failed: ")) << text.substr(0, 300);
  EXPECT_NE(text.find("HTTP 4"), std::string::npos) << text.substr(0, 300);
  EXPECT_LT(text.size(), 3 * name.size()) << "the error names the key, not more";

  for (const std::string query : {"demo/" + name, "demo/" + name + "/**"}) {
    auto got = plugin.query(**storage, query);
    if (got) EXPECT_TRUE(got->empty());
    else EXPECT_LT(got.error().to_string().size(), 3 * name.size()) << "the error names the key, not more";
  }
}

}  // namespace
}  // namespace kb::test
