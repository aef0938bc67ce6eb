#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "src/backend/scoped_listing.hpp"
#include "src/log/log.hpp"
#include "src/s3/hashing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/fake_listing.hpp"
#include "tests/support/s3_client_fixture.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using test::FakeBucket;
using test::FakeResponse;
using test::list_page_xml;

Sample put_sample(std::vector<std::vector<std::uint8_t>> slices, Encoding encoding) {
  ZBuf payload;
  for (auto& s : slices) {
    payload.add_zslice(ZSlice(std::make_shared<const std::vector<std::uint8_t>>(std::move(s))));
  }
  return Sample{*KeyExpr::try_from("a/b"), Value{std::move(payload), std::move(encoding)}};
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct PutCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> slices;
  Encoding encoding;
  std::string body;
  std::optional<std::string> content_encoding;
};

class ObjectWrites : public ::testing::TestWithParam<PutCase> {};

TEST_P(ObjectWrites, PutSendsTheObjectLayout) {
  const PutCase& c = GetParam();
  FakeBucket fake;
  ASSERT_TRUE(fake.run(fake.bucket.put_object("/a/b", put_sample(c.slices, c.encoding))));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/b//a/b");
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(r.header("Content-Encoding"), c.content_encoding);
  // Slices are signed where they lie: the hash must be the joined body's.
  EXPECT_EQ(r.header("x-amz-content-sha256"), sha256_hex(c.body));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ObjectWrites,
    ::testing::Values(
        PutCase{"TextPlain", {bytes("hello")}, KnownEncoding::TextPlain, "hello", "text/plain"},
        PutCase{"WithSuffix", {bytes("{}")}, Encoding(KnownEncoding::ApplicationJson, ";v=2"), "{}",
                "application/json;v=2"},
        PutCase{"EmptyEncodingSendsNoHeader", {bytes("x")}, KnownEncoding::Empty, "x", std::nullopt},
        PutCase{"SlicesJoined", {bytes("ab"), bytes(""), bytes("cd")}, KnownEncoding::TextPlain,
                "abcd", "text/plain"},
        // Larger than one read of libcurl's upload buffer, so slices end mid-read.
        PutCase{"LargeSlicesJoined",
                {bytes(std::string(100000, 'a')), bytes(""), bytes(std::string(70001, 'b')), bytes("c")},
                KnownEncoding::TextPlain, std::string(100000, 'a') + std::string(70001, 'b') + "c",
                "text/plain"},
        PutCase{"EmptyPayload", {bytes("")}, KnownEncoding::TextPlain, "", "text/plain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectWritesRefused, NothingIsSentForAnEmptyNameOrABadEncoding) {
  FakeBucket fake;
  EXPECT_FALSE(fake.run(fake.bucket.put_object("", put_sample({bytes("x")}, KnownEncoding::TextPlain))));
  EXPECT_FALSE(fake.run(fake.bucket.delete_object("")));
  EXPECT_FALSE(fake.run(fake.bucket.put_object(
      "a", put_sample({bytes("x")}, Encoding(KnownEncoding::TextPlain, "\nX-Injected: 1")))));
  EXPECT_EQ(fake.server.request_count(), 0u);
  // Tab and bytes above 127 are valid header bytes.
  EXPECT_TRUE(fake.run(fake.bucket.put_object(
      "a", put_sample({bytes("x")}, Encoding(KnownEncoding::TextPlain, "\t\xc3\xa9")))));
  EXPECT_EQ(fake.server.request_count(), 1u);
}

// Every server trims a header's blanks on the way in, so such an encoding
// would read back changed: it is refused before sending, as a line break is.
TEST(ObjectWritesRefused, AnEncodingTheStoreWouldNotGiveBackUnchangedIsRefusedClearly) {
  const std::string trimmed = "cannot be stored: it begins or ends with a blank, which the object store removes";
  const std::string control = "cannot be stored: it holds a control character";
  struct Case {
    std::string encoding;
    std::optional<std::string> why;  // none: sent as it is
  };
  const Case cases[] = {
      {" text/plain", trimmed},
      {"text/plain ", trimmed},
      {"text/plain\t", trimmed},
      {"\ttext/plain", trimmed},
      {"text/plain;\r\nX-Injected: 1", control},
      {"text/plain\x7f", control},
      {"text/plain; charset=utf-8", std::nullopt},
      {"text/plain;\tq=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    FakeBucket fake;
    auto put = fake.run(fake.bucket.put_object("a", put_sample({bytes("x")}, Encoding::parse(c.encoding))));
    if (!c.why) {
      ASSERT_TRUE(put) << put.error().to_string();
      ASSERT_EQ(fake.server.request_count(), 1u);
      EXPECT_EQ(fake.server.requests()[0].header("Content-Encoding"), c.encoding);
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(fake.server.request_count(), 0u);
    const ZError* z = put.error().as<ZError>();
    ASSERT_NE(z, nullptr) << put.error().to_string();
    EXPECT_TRUE(z->message.starts_with(fmt::format("The encoding {:?} {}", c.encoding, *c.why))) << z->message;
  }
}

TEST(ObjectWrites, DeleteSendsOneRequestAndAcceptsAnySuccess) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.status = 204});
  ASSERT_TRUE(fake.run(fake.bucket.delete_object("x")));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/b/x");
  EXPECT_EQ(requests[0].query, "");
}

TEST(ObjectReads, ValueTakesTheEncodingOfTheHeaderOrOctetStream) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.headers = {{"Content-Encoding", "text/plain"}}, .body = "hi"});
  fake.server.push(FakeResponse{.body = ""});
  auto with_header = fake.run(fake.bucket.get_value_from_storage(ObjectKey::for_listed_object("demo", "a")));
  ASSERT_TRUE(with_header) << with_header.error().to_string();
  EXPECT_EQ(with_header->value.encoding, Encoding(KnownEncoding::TextPlain));
  EXPECT_EQ(with_header->value.payload.len(), 2u);
  EXPECT_EQ(with_header->key.key, "a");
  auto without = fake.run(fake.bucket.get_value_from_storage(ObjectKey::for_listed_object("demo", "e")));
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_EQ(without->value.encoding, Encoding(KnownEncoding::ApplicationOctetStream));
  EXPECT_EQ(without->value.payload.len(), 0u);
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/b/a");  // the listed name, without the prefix
}

TEST(ObjectReads, MissingObjectGivesGetOperationFailed) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.status = 404, .body = test::error_xml("NoSuchKey", "gone")});
  auto value = fake.run(fake.bucket.get_value_from_storage(ObjectKey::for_listed_object(std::nullopt, "/a")));
  ASSERT_FALSE(value);
  const std::string text = value.error().to_string();
  EXPECT_TRUE(text.starts_with("Get operation failed: ")) << text;
  EXPECT_NE(text.find("NoSuchKey"), std::string::npos) << text;
}

TEST(Listing, FollowsContinuationTokensToTheEnd) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a", "b"}, "tok/1+")});
  fake.server.push(FakeResponse{.body = list_page_xml({"c"}, "tok2")});
  fake.server.push(FakeResponse{.body = list_page_xml({"d"})});
  auto listed = fake.run(fake.bucket.list_objects_in_bucket());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> keys;
  for (const auto& o : *listed) keys.push_back(o.key.value_or("?"));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query.find("continuation-token"), std::string::npos);
  EXPECT_NE(requests[1].query.find("continuation-token=tok%2F1%2B"), std::string::npos)
      << requests[1].query;
  EXPECT_NE(requests[2].query.find("continuation-token=tok2"), std::string::npos);
}

TEST(Listing, AFailedPageFailsTheListing) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a"}, "t")});
  fake.server.push(FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")});
  auto listed = fake.run(fake.bucket.list_objects_in_bucket());
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().to_string().find("AccessDenied"), std::string::npos);
}

TEST(Listing, IntersectingSkipsKeylessAndInvalidNamesWithADebugRecord) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a", std::nullopt, "x/", "b/c", "q#1", "//z"})});
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  auto matching = fake.run(collect_intersecting_names(fake.bucket, *KeyExpr::try_from("demo/**"), "demo"));
  ASSERT_TRUE(matching) << matching.error().to_string();
  std::vector<std::string> keys;
  for (const auto& o : *matching) keys.push_back(o.object_name);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b/c", "//z"}));
  std::size_t skipped = 0;
  for (const auto& text : records.texts()) {
    if (text.starts_with("Skipping")) ++skipped;
  }
  EXPECT_EQ(skipped, 3u);
}

TEST(Listing, IntersectingListsOnlyTheQuerysHeadInEachNameForm) {
  FakeBucket fake;
  // A wild name matches from outside the head: */5 names x/5 too.
  const test::BucketNames bucket = {"/x/1", "/y/1", "/x/2", "x/3", "//x/4", "/xx", "z", "/*/5", "/*/5/6"};
  fake.server.set_handler([&](const test::RecordedRequest& r) { return test::list_objects_answer(bucket, r); });
  auto matching = fake.run(collect_intersecting_names(fake.bucket, *KeyExpr::try_from("x/*"), std::nullopt));
  ASSERT_TRUE(matching) << matching.error().to_string();
  std::vector<std::string> keys;
  for (const auto& o : *matching) keys.push_back(o.object_name);
  // The prefixes are listed at once, each in listing order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/*/5", "//x/4", "/x/1", "/x/2", "x/3"}));
  std::set<std::string> prefixes;
  for (const auto& r : fake.server.requests()) prefixes.insert(test::query_parameter(r, "prefix"));
  EXPECT_EQ(prefixes, (std::set<std::string>{"/x/", "x/", "//", "$", "*", "/$", "/*", "x$", "/x$"}));
  EXPECT_EQ(fake.server.request_count(), prefixes.size());
}

}  // namespace
}  // namespace kb::backend
