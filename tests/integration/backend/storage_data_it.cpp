/*
 * Checks how samples map to objects and back on a real S3 server: names, payloads, encodings,
 * wildcard queries, refusals and the log records that go with them. The tests write through a
 * storage, then compare what its queries return with what a direct listing of the bucket shows.
 * Objects put past the storage stand for those of other tools. Error texts are compared by their
 * beginning where a cause follows, and whole where the text is fixed.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {
namespace {

// The order of replies is not part of the contract, so tests compare sorted keys. The expected
// lists have to be written in byte order: demo/ab comes before demo/b/c.
std::vector<std::string> sorted_keys(const std::vector<Sample>& samples) {
  std::vector<std::string> keys;
  for (const auto& s : samples) keys.emplace_back(s.key_expr.as_str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Matches a whole record, not a part of one.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One mapping between a sample's key and the name of its object, under a given key expression and
// prefix.
struct PrefixCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string key_expr;
  // With nullopt nothing is stripped, and the object name then starts with a slash.
  std::optional<std::string> strip_prefix;
  std::string key;          // the sample's key
  std::string object_name;  // what the bucket holds for it
};

class StorageRoundTrip : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(StorageRoundTrip, PutReadBackAndDelete) {
  KB_REQUIRE_LOCAL_S3(s3);
  const PrefixCase& c = GetParam();
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("rt");
  auto storage = plugin.create_storage(bucket, {c.key_expr, c.strip_prefix});
  ASSERT_TRUE(storage) << storage.error().to_string();

  // The three values go to the same key one after another, so the second and third also test
  // overwriting. They cover a plain encoding, one with a suffix, and an empty payload with an
  // empty encoding.
  const std::vector<std::pair<std::string, Encoding>> values = {
      {"plain", KnownEncoding::TextPlain},
      {"{\"a\":1}", Encoding(KnownEncoding::ApplicationJson, ";charset=utf-8")},
      {"", KnownEncoding::Empty},
  };
  for (const auto& [payload, encoding] : values) {
    auto put = plugin.put(**storage, c.key, payload, encoding);
    ASSERT_TRUE(put) << put.error().to_string();
    // An overwrite reports Inserted just like the first put.
    EXPECT_EQ(*put, host::InsertionOutcome::Inserted);
    auto names = plugin.object_names(bucket);
    ASSERT_TRUE(names);
    // The listing must hold exactly one name on every round: an overwrite replaces the object and
    // leaves no second one beside it.
    EXPECT_EQ(*names, std::vector<std::string>{c.object_name});

    auto replies = plugin.query(**storage, c.key);
    ASSERT_TRUE(replies) << replies.error().to_string();
    ASSERT_EQ(replies->size(), 1u);
    const Sample& reply = replies->front();
    EXPECT_EQ(reply.key_expr.as_str(), c.key);
    EXPECT_EQ(payload_text(reply), payload);
    EXPECT_EQ(reply.kind, SampleKind::Put);
    // The reply carries no timestamp; the test pins this so that a change in what is stored with
    // the object does not go unnoticed.
    EXPECT_FALSE(reply.timestamp.has_value());
    // An empty encoding is stored without header and reads back as octet-stream.
    const Encoding expected =
        encoding == Encoding(KnownEncoding::Empty) ? Encoding(KnownEncoding::ApplicationOctetStream) : encoding;
    EXPECT_EQ(reply.value.encoding, expected) << reply.value.encoding.to_string();
  }

  auto removed = plugin.remove(**storage, c.key);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, host::InsertionOutcome::Deleted);
  // Deleting what is not there is still a success.
  EXPECT_TRUE(plugin.remove(**storage, c.key));
  // Querying one exact key that is not there is an error, unlike a wildcard that matches nothing,
  // which succeeds with an empty list.
  auto missing = plugin.query(**storage, c.key);
  ASSERT_FALSE(missing);
  // The error names the object and not the key: for demo/a/b under the prefix demo it says 'a/b'.
  EXPECT_TRUE(missing.error().to_string().starts_with(
      fmt::format("Get operation failed for key '{}': ", c.object_name)))
      << missing.error().to_string();
}

// Under the prefix demo, the slash after the prefix is dropped too, so demo/a/b becomes a/b.
// Without a prefix, the key a/b is stored as /a/b.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, StorageRoundTrip,
    ::testing::Values(PrefixCase{"WithPrefix", "demo/**", "demo", "demo/a/b", "a/b"},
                      PrefixCase{"WithoutPrefix", "**", std::nullopt, "a/b", "/a/b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageQueries, WildcardsNoMatchesAndKeysOutsideThePrefix) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("wild"));
  ASSERT_TRUE(storage) << storage.error().to_string();
  // Each payload equals its key, so the loop below can check that a reply pairs the right content
  // with the right key.
  for (const char* key : {"demo/a", "demo/b/c", "demo/x", "demo/ab"}) {
    ASSERT_TRUE(plugin.put(**storage, key, key, KnownEncoding::TextPlain));
  }

  struct Case {
    std::string query;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"demo/**", {"demo/a", "demo/ab", "demo/b/c", "demo/x"}},
      {"demo/*", {"demo/a", "demo/ab", "demo/x"}},
      {"demo/a$*", {"demo/a", "demo/ab"}},
      {"demo/nothing/**", {}},
  };
  for (const auto& c : cases) {
    auto replies = plugin.query(**storage, c.query);
    ASSERT_TRUE(replies) << c.query << ": " << replies.error().to_string();
    EXPECT_EQ(sorted_keys(*replies), c.keys) << c.query;
    for (const auto& r : *replies) {
      EXPECT_EQ(payload_text(r), r.key_expr.as_str());
      EXPECT_EQ(r.value.encoding, Encoding(KnownEncoding::TextPlain));
    }
  }

  // Puts and queries outside the prefix fail with the same text, so one string serves both checks.
  const std::string prefix_error = "Received a Sample not starting with path_prefix 'demo'";
  auto outside_put = plugin.put(**storage, "other/a", "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(outside_put);
  EXPECT_TRUE(outside_put.error().to_string().starts_with(prefix_error));
  auto outside_query = plugin.query(**storage, "other/a");
  ASSERT_FALSE(outside_query);
  EXPECT_TRUE(outside_query.error().to_string().starts_with(prefix_error));
  // A key equal to the prefix maps to an empty name, which the client refuses.
  auto empty_name = plugin.put(**storage, "demo", "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(empty_name);
  // This text differs from the prefix error above: the key passed the prefix check and failed only
  // at the put itself.
  EXPECT_TRUE(empty_name.error().to_string().starts_with("Put operation failed: "));
}

TEST(StorageQueries, ForeignObjectWithAnInvalidNameIsSkipped) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("foreign");
  auto storage = plugin.create_storage(bucket);
  ASSERT_TRUE(storage) << storage.error().to_string();
  ASSERT_TRUE(plugin.put(**storage, "demo/a", "a", KnownEncoding::TextPlain));
  auto direct = plugin.direct_bucket(bucket);
  // The sample's own key plays no part here, because put_object is given the object name directly.
  Sample foreign{ke("x"), Value{ZBuf(std::vector<std::uint8_t>{'f'}), KnownEncoding::TextPlain}};
  // Under the prefix these two names would give the keys demo/bad/ and demo/q#1, with a trailing
  // slash and a #, which a key expression does not allow.
  ASSERT_TRUE(plugin.runtime().run(direct.put_object("bad/", foreign)));
  ASSERT_TRUE(plugin.runtime().run(direct.put_object("q#1", foreign)));

  auto replies = plugin.query(**storage, "demo/**");
  ASSERT_TRUE(replies) << replies.error().to_string();
  // The query as a whole succeeds with the one good object; names that make no key do not turn it
  // into an error.
  EXPECT_EQ(sorted_keys(*replies), std::vector<std::string>{"demo/a"});
}

TEST(StorageReadOnly, RefusesWritesWithAWarningButServesQueries) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("ro");
  {
    // Needed because the read-only storage cannot fill the bucket itself. The default closure
    // keeps the bucket when the writer is released.
    auto writer = plugin.create_storage(bucket);
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(plugin.put(**writer, "demo/a", "a", KnownEncoding::TextPlain));
  }
  // The bucket exists already, so reuse_bucket goes along with read_only.
  auto storage = plugin.create_storage(
      bucket, {.properties = {{"read_only", true}, {"reuse_bucket", true}}});
  ASSERT_TRUE(storage) << storage.error().to_string();

  LogCapture records(log::kLibTarget, spdlog::level::warn);
  auto put = plugin.put(**storage, "demo/a", "new", KnownEncoding::TextPlain);
  auto removed = plugin.remove(**storage, "demo/a");
  for (const auto* outcome : {&put, &removed}) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().to_string(), "Received update for read-only DB");
    EXPECT_TRUE(outcome->error().is<PlainError>());
  }
  const auto texts = records.texts();
  EXPECT_TRUE(contains(texts, "Received PUT for read-only DB on demo/a - ignored"));
  EXPECT_TRUE(contains(texts, "Received DELETE for read-only DB on demo/a - ignored"));
  // One warning for the put and one for the delete, and nothing else at this level.
  EXPECT_EQ(texts.size(), 2u);

  // The key check comes first and logs nothing.
  auto outside = plugin.put(**storage, "other/a", "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().to_string().starts_with("Received a Sample not starting"));
  EXPECT_EQ(records.texts().size(), 2u);

  auto replies = plugin.query(**storage, "demo/a");
  ASSERT_TRUE(replies) << replies.error().to_string();
  ASSERT_EQ(replies->size(), 1u);
  // Still the writer's payload and not "new", so neither the refused put nor the refused delete
  // reached the bucket.
  EXPECT_EQ(payload_text(replies->front()), "a");
}

// The local server accepts a repeated creation by the owner, so the refusal
// without reuse is covered against the fake server.
TEST(StorageCreation, NewBucketIsCreatedAndAnExistingOneShared) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("reuse");
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  auto first = plugin.create_storage(bucket);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(contains(records.texts(), fmt::format("Bucket '{}' successfully created.", bucket)));
  ASSERT_TRUE(plugin.put(**first, "demo/a", "a", KnownEncoding::TextPlain));

  // The first storage is still alive here, so two storages serve one bucket at the same time, and
  // the second reads what the first wrote.
  auto second = plugin.create_storage(bucket, {.properties = {{"reuse_bucket", true}}});
  ASSERT_TRUE(second) << second.error().to_string();
  auto replies = plugin.query(**second, "demo/a");
  ASSERT_TRUE(replies) << replies.error().to_string();
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(payload_text(replies->front()), "a");

  // A null bucket property is treated as one that was not given, and creation fails before any
  // storage exists.
  auto no_bucket = plugin.create_storage("", {.properties = {{"bucket", nullptr}}});
  ASSERT_FALSE(no_bucket);
  EXPECT_TRUE(no_bucket.error().to_string().starts_with("Property 'bucket' was not specified!"));
}

TEST(StorageCreation, PrefixInsideAChunkWarnsAndRefusesKeysThatContinueIt) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  LogCapture records(log::kLibTarget, spdlog::level::warn);
  // The prefix demo/ex ends in the middle of the chunk example. Such a storage is still created,
  // with one warning, but it cannot serve the keys of its own key expression.
  auto storage = plugin.create_storage(unique_bucket("chunk"), {"demo/example/**", "demo/ex"});
  ASSERT_TRUE(storage) << storage.error().to_string();
  const auto texts = records.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("demo/ex"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("refused"), std::string::npos) << texts[0];

  // As plain text this key does start with demo/ex. It is refused all the same, because a prefix
  // has to end where a chunk ends.
  auto put = plugin.put(**storage, "demo/example/x", "x", KnownEncoding::TextPlain);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().to_string().starts_with(
      "Received a Sample not starting with path_prefix 'demo/ex'"));
  auto query = plugin.query(**storage, "demo/example/**");
  ASSERT_TRUE(query) << query.error().to_string();
  // The wildcard query over the same keys does not fail; it has nothing to return.
  EXPECT_TRUE(query->empty());
}

TEST(StorageStatus, AllEntriesAreRefusedAndStatusIsACopy) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  auto storage = plugin.create_storage(unique_bucket("status"));
  ASSERT_TRUE(storage) << storage.error().to_string();
  LogCapture records(log::kLibTarget, spdlog::level::debug);
  // Listing all entries is refused on purpose: the caller gets a plain error, and the log gets a
  // single record that points to the documented limits.
  auto entries = plugin.runtime().run((*storage)->get_all_entries());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().to_string(), "Could not retrieve all entries from storage.");
  EXPECT_TRUE(entries.error().is<PlainError>());
  ASSERT_EQ(records.texts().size(), 1u);
  EXPECT_EQ(records.texts()[0],
            "Issue 'README.md#limits' \n        needs to be solved first before being able to "
            "retrieve all the entries.");

  nlohmann::json first = (*storage)->get_admin_status();
  // Only the caller's copy is changed; the next status must not show the edit.
  first["volume_cfg"] = "changed";
  EXPECT_NE((*storage)->get_admin_status(), first);
  // Two calls without a change between them give equal documents, so the difference found above
  // comes from the edit and not from a status that varies by itself.
  EXPECT_EQ((*storage)->get_admin_status(), (*storage)->get_admin_status());
}

}  // namespace
}  // namespace kb::test
