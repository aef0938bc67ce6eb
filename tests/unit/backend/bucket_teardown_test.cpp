/*
 * Runs delete_bucket to its end against the fake store and checks the requests it sends: listings,
 * DeleteObjects posts for the keys found, and a final DELETE on the bucket. Tests either queue
 * answers in a fixed order or install a handler that chooses by request, which suits the cases
 * where listing and deleting overlap. The recorded requests, and in some tests the captured log,
 * are examined once the run is over. Together the tests settle what stops a teardown: a failed
 * listing or a refused DeleteObjects call does, while an error for a single key does not.
 */
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "src/backend/teardown.hpp"
#include "src/log/log.hpp"
#include "src/s3/hashing.hpp"
#include "tests/support/fake_listing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"

namespace kb::s3 {
namespace {

using test::delete_result_xml;
using test::FakeBucket;
using test::FakeResponse;
using test::list_page_xml;
using test::RecordedRequest;

// The search resumes one character after each match, so overlapping matches would count too; the
// tags searched for here cannot overlap.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(Teardown, EmptyBucketSendsOnlyDeleteBucket) {
  FakeBucket fake;
  // Queued answers are used in order: the empty page for the listing, then the 204 for the bucket.
  fake.server.push(FakeResponse{.body = list_page_xml({})});
  fake.server.push(FakeResponse{.status = 204});
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  ASSERT_TRUE(fake.run(delete_bucket(fake.bucket)));
  auto requests = fake.server.requests();
  // Two requests mean that no DeleteObjects document is posted for an empty list of keys.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/b");
  const auto texts = records.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Deleted bucket 'b'."), texts.end());
}

// Lists with the fake listing, deletes whatever it is asked to.
test::FakeStoreServer::Handler bucket_of(const test::BucketNames& names) {
  // The set is captured by reference, so it must outlive every request served. Deletes do not
  // change it, which keeps the paging steady while batches are being removed.
  return [&names](const RecordedRequest& r) {
    if (test::is_listing(r)) return test::list_objects_answer(names, r);
    // The result names neither deleted nor failed keys, and the teardown still counts the batch as
    // done.
    if (r.method == "POST") return FakeResponse{.body = delete_result_xml({})};
    return FakeResponse{.status = 204};
  };
}

TEST(Teardown, LargeBucketIsDeletedInBatchesOfAThousandWithContentMd5) {
  FakeBucket fake;
  test::BucketNames names;
  // Zero padding makes every name five characters long, k0000 to k2499, which the fixed-length cut
  // of the request bodies below relies on.
  for (int i = 0; i < 2500; ++i) names.insert(fmt::format("k{:04}", i));
  fake.server.set_handler(bucket_of(names));
  ASSERT_TRUE(fake.run(delete_bucket(fake.bucket)));

  auto requests = fake.server.requests();
  // 2500 names make three pages of 1000, 1000 and 500, so three listings, three posts and one
  // bucket delete add up to seven.
  ASSERT_EQ(requests.size(), 7u);
  // A multiset, because batches may be sent while later pages are still being listed and their
  // order is not part of the rule.
  std::multiset<std::size_t> batch_sizes;
  std::set<std::string> deleted;
  for (const auto& r : requests) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.query.substr(0, 6), "delete");
    // The digest is computed again over the body as received, so it must cover exactly the bytes
    // sent.
    EXPECT_EQ(r.header("Content-MD5"), md5_base64(std::string_view(r.body)));
    // Quiet mode would make the store report failed keys only; without it the answer also lists
    // the deleted ones.
    EXPECT_EQ(r.body.find("<Quiet>"), std::string::npos);
    batch_sizes.insert(count(r.body, "<Key>"));
    for (auto at = r.body.find("<Key>"); at != std::string::npos; at = r.body.find("<Key>", at + 1)) {
      // "<Key>" is five characters long, so the name starts at at + 5 and takes the next five.
      deleted.insert(r.body.substr(at + 5, 5));
    }
  }
  EXPECT_EQ(batch_sizes, (std::multiset<std::size_t>{500, 1000, 1000}));
  // The batch sizes add up to 2500 and the set holds 2500 different names, so no key was sent
  // twice.
  EXPECT_EQ(deleted, names);
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().path, "/b");
}

// A control byte cannot be written in XML 1.0, so a DeleteObjects document
// holding it is refused whole; such names go one by one, the rest in batches.
TEST(Teardown, NamesXmlCannotCarryAreDeletedOneByOneAndKeylessOnesSkipped) {
  FakeBucket fake;
  // Five entries: a plain key, one with the control byte 1 written as a character reference, one
  // without a key, one with a byte that is not UTF-8, and another plain key.
  fake.server.push(FakeResponse{.body = list_page_xml({"a", "b&#1;c", std::nullopt, "d\xff", "e"})});
  // The queued page answers the listing and the handler takes what follows, so the test does not
  // depend on whether the batch or the single deletes come first.
  fake.server.set_handler([](const RecordedRequest& r) {
    if (r.method == "POST") return FakeResponse{.body = delete_result_xml({"a", "e"})};
    return FakeResponse{.status = 204};
  });
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  ASSERT_TRUE(fake.run(delete_bucket(fake.bucket)));
  std::vector<std::string> posted, deleted_alone;
  for (const auto& r : fake.server.requests()) {
    if (r.method == "POST") posted.push_back(r.body);
    // The path separates the deletes of single objects from the final delete of the bucket, which
    // uses the same method.
    if (r.method == "DELETE" && r.path != "/b") deleted_alone.push_back(r.path);
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(count(posted[0], "<Key>"), 2u) << posted[0];
  EXPECT_NE(posted[0].find("<Key>a</Key>"), std::string::npos);
  EXPECT_NE(posted[0].find("<Key>e</Key>"), std::string::npos);
  EXPECT_EQ(posted[0].find("<Object></Object>"), std::string::npos);
  // The raw bytes travel percent-encoded in the path, 0x01 as %01 and 0xFF as %FF, in the order of
  // the listing.
  EXPECT_EQ(deleted_alone, (std::vector<std::string>{"/b/b%01c", "/b/d%FF"}));
  EXPECT_EQ(fake.server.requests().back().path, "/b");
  bool told = false;
  for (const auto& t : records.texts()) told = told || t.starts_with("Cannot delete listed object without a key");
  EXPECT_TRUE(told);
}

TEST(Teardown, DeletesOfEarlierPagesRunWhileLaterPagesAreListed) {
  FakeBucket fake;
  test::BucketNames names;
  for (int i = 0; i < 3000; ++i) names.insert(fmt::format("k{:04}", i));
  std::size_t deletes = 0;
  std::vector<std::size_t> deletes_at_listing;
  fake.server.set_handler([&](const RecordedRequest& r) {
    if (test::is_listing(r)) {
      // Notes how many batches had arrived when each listing came in; entry 2 belongs to the third
      // page.
      deletes_at_listing.push_back(deletes);
      // Later pages come slowly, so a teardown that waits for the whole
      // listing would show no delete before the last page.
      FakeResponse page = test::list_objects_answer(names, r);
      // The entry was just added, so a size above 1 means the second page or a later one. The
      // first page goes out at once, which gives its batch 300 ms to arrive before the third
      // listing is asked for.
      if (deletes_at_listing.size() > 1) page.delay = std::chrono::milliseconds(300);
      return page;
    }
    if (r.method == "POST") {
      ++deletes;
      return FakeResponse{.body = delete_result_xml({})};
    }
    return FakeResponse{.status = 204};
  });
  ASSERT_TRUE(fake.run(delete_bucket(fake.bucket)));
  ASSERT_EQ(deletes_at_listing.size(), 3u);
  // At least one, not an exact number: whether the second batch has arrived too is a matter of
  // timing.
  EXPECT_GE(deletes_at_listing[2], 1u);
  EXPECT_EQ(deletes, 3u);
}

TEST(Teardown, PerKeyFailuresStillSendDeleteBucketWhoseErrorIsReturned) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a", "b"})});
  // The call as a whole succeeds while reporting a as deleted and b as failed.
  fake.server.push(FakeResponse{.body = delete_result_xml({"a"}, {"b"})});
  fake.server.push(FakeResponse{.status = 409,
                                .body = test::error_xml("BucketNotEmpty", "The bucket is not empty")});
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  auto outcome = fake.run(delete_bucket(fake.bucket));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("BucketNotEmpty"), std::string::npos)
      << outcome.error().to_string();
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bucket delete is still tried, and the store's refusal of it is the error the caller
  // receives.
  EXPECT_EQ(requests[2].method, "DELETE");
  bool told = false;
  for (const auto& t : records.texts()) told = told || t.find("'b'") != std::string::npos;
  EXPECT_TRUE(told);
}

// The process is ending: set while the first page is on its way, the flag
// stops the teardown before its next request, with the reason.
TEST(Teardown, AnAbandonedTeardownStartsNoFurtherRequest) {
  FakeBucket fake;
  test::BucketNames names;
  for (int i = 0; i < 2500; ++i) names.insert(fmt::format("k{:04}", i));
  // Atomic because the handler sets it while the teardown reads it through the pointer it was
  // given.
  std::atomic<bool> abandon{false};
  const auto serve = bucket_of(names);
  fake.server.set_handler([&](const RecordedRequest& r) {
    // Set before the page is served, so the flag is already up when the teardown gets its answer.
    abandon = true;
    return serve(r);
  });
  auto outcome = fake.run(delete_bucket(fake.bucket, &abandon));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string().find("Teardown of bucket 'b' abandoned: the process is ending"), 0u)
      << outcome.error().to_string();
  // The first page of 2500 names leaves both a batch to delete and another page to list, and
  // neither request may go out.
  EXPECT_EQ(fake.server.request_count(), 1u) << "only the listing that was under way";
}

TEST(Teardown, FailingListingDeletesNothing) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")});
  EXPECT_FALSE(fake.run(delete_bucket(fake.bucket)));
  // The 403 is not retried, and neither objects nor bucket are touched after it.
  EXPECT_EQ(fake.server.request_count(), 1u);
}

TEST(Teardown, FailingDeleteObjectsKeepsTheBucket) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a"})});
  fake.server.push(FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")});
  EXPECT_FALSE(fake.run(delete_bucket(fake.bucket)));
  // The listing and the refused post, with no DELETE for the bucket: a batch refused as a whole
  // ends the teardown, unlike errors for single keys.
  EXPECT_EQ(fake.server.request_count(), 2u);
}

}  // namespace
}  // namespace kb::s3
