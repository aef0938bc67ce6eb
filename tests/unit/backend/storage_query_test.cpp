/*
 * Runs wildcard and single-key queries, and one put, through a storage whose bucket is served by a
 * scripted HTTP server. Each test fixes the server's answers with a handler, runs operations on
 * the test host and checks replies, error text and log records. A wildcard query first lists the
 * bucket and then reads each match, so the handlers tell listings from object reads, and a failure
 * can be placed in either step. The handler has to be in place before the query runs; a test may
 * replace the one that the fixture installs.
 */
#include <gtest/gtest.h>

#include "src/backend/storage.hpp"
#include "src/log/log.hpp"
#include "tests/support/fake_listing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/storage_on_fake_server.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using test::FakeResponse;
using test::RecordedRequest;

// A bucket the listing shows with the objects a, b/c and gone, of which gone
// no longer exists when it is read.
test::FakeResponse answer(const RecordedRequest& r) {
  // The default response is enough for a put to count as Inserted in the last test.
  if (r.method == "PUT") return FakeResponse{};
  if (r.path == "/bkt" && r.query.find("list-type=2") != std::string::npos) {
    return FakeResponse{.body = test::list_page_xml({"a", "b/c", "gone"})};
  }
  // The listing still names this object, so a wildcard query matches it and then gets a 404 on
  // reading it.
  if (r.path == "/bkt/gone") {
    return FakeResponse{.status = 404, .body = test::error_xml("NoSuchKey", "The key does not exist")};
  }
  // The body is the path without "/bkt/", its first five characters: "/bkt/b/c" reads back as
  // "b/c". A path shorter than that would make substr throw. The Content-Encoding header carries
  // the value's encoding, which the single-key test expects back as TextPlain.
  return FakeResponse{.headers = {{"Content-Encoding", "text/plain"}}, .body = r.path.substr(5)};
}

class StorageOnFakeServer : public test::StorageOnFakeServerTest {
 protected:
  void SetUp() override {
    // The handler goes in first, so that any request sent while the storage is created is already
    // answered by it.
    server.set_handler(answer);
    // A fatal assertion inside create() returns only from create(); the macro makes SetUp stop as
    // well, so no test body runs on a storage that was not made.
    ASSERT_NO_FATAL_FAILURE(create());
  }
};

TEST_F(StorageOnFakeServer, VanishedObjectIsLoggedAndTheOthersReplied) {
  // The capture has to exist before the query runs, and at debug level, or records below the
  // default level could be missed.
  test::LogCapture records(log::kLibTarget, spdlog::level::debug);
  auto replies = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_TRUE(replies) << replies.error().to_string();
  std::vector<std::string> keys;
  for (const auto& s : *replies) keys.emplace_back(s.key_expr.as_str());
  // Sorted because the order of the replies is not part of what is tested.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"demo/a", "demo/b/c"}));
  std::size_t unable = 0;
  for (const auto& t : records.texts()) {
    if (t.starts_with("Unable to retrieve object from storage: ")) {
      ++unable;
      EXPECT_NE(t.find("NoSuchKey"), std::string::npos) << t;
    }
  }
  // Three objects are listed and two are replied, which leaves one record, for gone. The query as
  // a whole still succeeds.
  EXPECT_EQ(unable, 1u);
}

// Objects the listing shows and that then cannot be read for a reason other
// than having gone: each is a warning naming it, and the query, after the
// replies it could send, fails saying how many.
TEST_F(StorageOnFakeServer, MatchedObjectsThatCannotBeReadAreWarnedAndFailTheQuery) {
  // Four objects are matched: a is replied, denied gets a 403, cut loses its connection in
  // mid-body, and gone falls through to answer() and its 404. Only denied and cut count as
  // unreadable, hence the 2 in the error below.
  server.set_handler([](const RecordedRequest& r) {
    if (test::is_listing(r)) return FakeResponse{.body = test::list_page_xml({"a", "denied", "cut", "gone"})};
    if (r.path == "/bkt/denied") {
      return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "Access Denied")};
    }
    if (r.path == "/bkt/cut") return FakeResponse{.body = std::string(4096, 'x'), .fault = test::Fault::CutBody};
    return answer(r);
  });
  test::LogCapture records(log::kLibTarget, spdlog::level::debug);
  std::vector<std::string> keys;
  host::QueryOptions options;
  // A failed query returns an error in place of the list of replies, so those sent before the
  // failure are collected here as they arrive.
  options.on_reply = [&keys](Sample s) { keys.emplace_back(s.key_expr.as_str()); };
  auto replies = host.query(*storage, test::ke("demo/**"), "", options);
  ASSERT_FALSE(replies);
  const std::string error = replies.error().to_string();
  // The expected text stops before the object's name, as either of cut and denied may be the first
  // to fail.
  EXPECT_TRUE(error.starts_with("Get operation failed: 2 matched object(s) of bucket 'bkt' could not be read; "
                                "the first: GetObject s3://bkt/"))
      << error;
  EXPECT_EQ(keys, (std::vector<std::string>{"demo/a"}));

  std::vector<std::string> warned;
  for (const auto& record : records.records()) {
    // Only warnings are kept: the vanished object must not be among them, or the count below would
    // be three.
    if (record.level == spdlog::level::warn) warned.push_back(record.text);
  }
  ASSERT_EQ(warned.size(), 2u);
  // Sorting puts "cut" before "denied", whichever failed first, so each index below has a fixed
  // object.
  std::sort(warned.begin(), warned.end());
  EXPECT_TRUE(warned[0].starts_with("Unable to retrieve matched object \"cut\" from storage: GetObject s3://bkt/cut "))
      << warned[0];
  EXPECT_TRUE(warned[1].starts_with("Unable to retrieve matched object \"denied\" from storage: GetObject "
                                    "s3://bkt/denied failed: HTTP 403 AccessDenied"))
      << warned[1];
}

TEST_F(StorageOnFakeServer, AFailingListingAlsoCountsTheMatchesThatCouldNotBeRead) {
  server.set_handler([](const RecordedRequest& r) {
    // The first page, asked for without a token, shows one object and says that more follow. The
    // request for the next page carries the token and gets a 403, and so does the read of the
    // object, so both kinds of failure meet in one query.
    if (test::is_listing(r) && r.query.find("continuation-token") == std::string::npos) {
      return FakeResponse{.body = test::list_page_xml({"denied"}, "next")};
    }
    if (test::is_listing(r)) return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")};
    return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "Access Denied")};
  });
  auto replies = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_FALSE(replies);
  const std::string error = replies.error().to_string();
  // The listing's failure leads the message, and the unreadable match is only added in brackets at
  // its end.
  EXPECT_TRUE(error.starts_with("Get operation failed: ListObjectsV2 s3://bkt failed: HTTP 403 AccessDenied"))
      << error;
  EXPECT_NE(error.find("(and 1 matched object(s) could not be read)"), std::string::npos) << error;
}

TEST_F(StorageOnFakeServer, SingleKeyRepliesOnTheQueryKeyOrFailsNamingTheObject) {
  auto found = host.query(*storage, test::ke("demo/a"), "");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().key_expr.as_str(), "demo/a");
  EXPECT_EQ(found->front().value.encoding, Encoding(KnownEncoding::TextPlain));

  // With a single key the 404 is an error of the query, unlike under the wildcard, where the same
  // object is only logged.
  auto missing = host.query(*storage, test::ke("demo/gone"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("Get operation failed for key 'gone': "))
      << missing.error().to_string();
}

TEST_F(StorageOnFakeServer, HostClosingTheChannelEndsTheQueryWithoutHanging) {
  // Two objects could be replied but the channel holds one, and the host closes it without taking
  // any. The query must then end as a success with no replies, not wait for room.
  auto replies = host.query(*storage, test::ke("demo/**"), "", {.capacity = 1, .close_after = 0});
  ASSERT_TRUE(replies) << replies.error().to_string();
  EXPECT_TRUE(replies->empty());
}

TEST_F(StorageOnFakeServer, FailingListingFailsTheQuery) {
  server.set_handler([](const RecordedRequest&) {
    return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")};
  });
  auto replies = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_FALSE(replies);
  EXPECT_TRUE(replies.error().to_string().starts_with("Get operation failed: ")) << replies.error().to_string();
}

// A host may release a storage while operations it already started are
// pending: they still run to their end on what they were created with.
TEST_F(StorageOnFakeServer, OperationsCreatedBeforeTheReleaseRunToTheirEnd) {
  Sample put{test::ke("demo/p"), Value::from_bytes({'v'}), SampleKind::Put, std::nullopt};
  host::Pending<host::InsertionOutcome> pending_put = storage->on_sample(std::move(put));
  // Room for 8 replies, more than the two that come: nothing is received until the query has
  // ended, so a smaller channel could leave it waiting.
  auto [sender, channel] = make_reply_channel(host.executor(), 8);
  host::Pending<void> pending_query =
      storage->on_query(Query{test::ke("demo/**"), "", std::nullopt, sender, nullptr});
  // Both operations exist but have not been run yet; from here on they can rely only on what they
  // hold themselves.
  storage.reset();

  auto inserted = host.run(std::move(pending_put));
  ASSERT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_EQ(*inserted, host::InsertionOutcome::Inserted);
  auto answered = host.run(std::move(pending_query));
  ASSERT_TRUE(answered) << answered.error().to_string();
  std::size_t replies = 0;
  // Takes what is already buffered without waiting and ends when nothing is left. A receive that
  // reports an error is not counted as a reply.
  while (channel->try_receive([&](asio::error_code ec, Sample) { replies += ec ? 0 : 1; })) {
  }
  EXPECT_EQ(replies, 2u);  // a and b/c; gone has vanished
}

}  // namespace
}  // namespace kb::backend
