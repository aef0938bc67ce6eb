// Header values with tabs and runs of blanks, signed as sent and stored as
// sent, against the local S3 server.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/s3/client.hpp"
#include "tests/support/rgw_env.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/s3_plugin_fixture.hpp"

namespace kb::test {
namespace {

// One header value as the client sends it and as the store should return it; the two differ only
// where blanks at the ends are dropped.
struct Spelling {
  const char* name;
  std::string sent;
  std::string stored;  // what reading it back gives: the server drops blanks at both ends
};

// Signature Version 4 folds runs of spaces when it builds the string to sign, while the header on
// the wire keeps them, so blanks inside a value are where the two sides can disagree. In the last
// case the outer spaces and tabs go and only "a b" remains.
const std::vector<Spelling> kSpellings = {
    {"tab inside", "text/plain;\tcharset=utf-8", "text/plain;\tcharset=utf-8"},
    {"two tabs", "a\t\tb", "a\t\tb"},
    {"spaces then a tab", "a  \tb", "a  \tb"},
    {"tab between spaces", "a \t b", "a \t b"},
    {"run of spaces", "a   b", "a   b"},
    {"blanks at both ends", " \ta b\t ", "a b"},
};

// Each put shows that the signature was accepted for that spelling, and each get shows what was
// stored.
TEST(HeaderSpelling, EncodingsWithTabsAndBlankRunsArePutAndReadBack) {
  auto env = rgw_env();
  if (!env) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: run under scripts/with-rgw.sh";
  auto client = s3::Client::create(env->credentials(), std::nullopt, env->endpoint, nullptr);
  ASSERT_TRUE(client) << client.error().to_string();
  const std::string bucket = fresh_bucket_name("kb-spelling");
  ASSERT_TRUE(run_awaitable((*client)->create_bucket(bucket, std::nullopt)));
  for (const auto& s : kSpellings) {
    SCOPED_TRACE(s.name);
    // The case name becomes part of the key, so these keys contain spaces as well.
    const std::string key = std::string("k-") + s.name;
    auto put = run_awaitable((*client)->put_object(
        s3::PutObjectInput(bucket, key, {'x'}, "application/octet-stream", s.sent)));
    ASSERT_TRUE(put) << put.error().to_string();
    auto got = run_awaitable((*client)->get_object(bucket, key));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->content_encoding, s.stored);
    // Each object is removed in its own round, which leaves the bucket empty for the final delete.
    ASSERT_TRUE(run_awaitable((*client)->delete_object(bucket, key)));
  }
  EXPECT_TRUE(run_awaitable((*client)->delete_bucket(bucket)));
}

TEST(HeaderSpelling, AStorageKeepsAnEncodingWithATab) {
  KB_REQUIRE_LOCAL_S3(s3);
  PluginFixture plugin(s3);
  const std::string bucket = unique_bucket("tab");
  auto storage = plugin.create_storage(bucket, {.properties = {{"on_closure", "destroy_bucket"}}});
  ASSERT_TRUE(storage) << storage.error().to_string();
  // The tab sits in the part that follows the known encoding, so the comparison below fails if the
  // storage loses or alters it on the way to the store and back.
  const Encoding encoding(KnownEncoding::TextPlain, ";\tcharset=utf-8");
  auto put = plugin.put(**storage, "demo/tab", "payload", encoding);
  ASSERT_TRUE(put) << put.error().to_string();
  auto replies = plugin.query(**storage, "demo/tab");
  ASSERT_TRUE(replies) << replies.error().to_string();
  // Fatal, because front() on an empty list of replies would be undefined behaviour.
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front().value.encoding, encoding) << replies->front().value.encoding.to_string();
  EXPECT_EQ(payload_text(replies->front()), "payload");
}

}  // namespace
}  // namespace kb::test
