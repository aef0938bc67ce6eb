/*
 * Checks how the client's delete_bucket empties a bucket and then removes it, against a scripted
 * server. Each test pushes the replies in the order in which the requests should come (list pages,
 * batch deletes, the bucket's own delete), runs the call, and then looks at the recorded requests
 * by position or number. A reply pushed out of order would therefore answer the wrong request. The
 * tests also fix what stops the work: a listing or a batch request that fails ends it, while a
 * failure of single keys inside a batch doesn't.
 */
#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "src/s3/hashing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"

namespace kb::s3 {
namespace {

using test::delete_result_xml;
using test::FakeBucket;
using test::FakeResponse;
using test::list_page_xml;

// Counts matches, moving on by one character after each, so overlapping ones count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// With no keys listed there must be no batch request at all: the listing is followed directly by
// DELETE on the bucket's path.
TEST(Teardown, EmptyBucketSendsOnlyDeleteBucket) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({})});
  fake.server.push(FakeResponse{.status = 204});
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  ASSERT_TRUE(fake.run(fake.client.delete_bucket()));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].path, "/b");
  const auto texts = records.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Deleted bucket 'b'."), texts.end());
}

TEST(Teardown, LargeBucketIsDeletedInBatchesOfAThousandWithContentMd5) {
  FakeBucket fake;
  std::vector<std::optional<std::string>> page;
  for (int i = 0; i < 2500; ++i) {
    page.push_back(fmt::format("k{:04}", i));
    // A page closes at 1000 keys or at the last key, so i = 999, 1999 and 2499 give pages of 1000,
    // 1000 and 500. The first two carry the tokens "t999" and "t1999" to ask for more, and the
    // last has none, which ends the listing.
    if (page.size() == 1000 || i == 2499) {
      fake.server.push(FakeResponse{.body = list_page_xml(page, i == 2499 ? std::nullopt
                                                                        : std::optional<std::string>(fmt::format("t{}", i)))});
      page.clear();
    }
  }
  ASSERT_EQ(fake.server.request_count(), 0u);
  for (int i = 0; i < 3; ++i) fake.server.push(FakeResponse{.body = delete_result_xml({})});
  fake.server.push(FakeResponse{.status = 204});
  ASSERT_TRUE(fake.run(fake.client.delete_bucket()));

  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::size_t> batch_sizes;
  // Requests 0 to 2 are the list pages and 6 is the bucket's delete, so the whole listing comes
  // before the first batch.
  for (std::size_t i = 3; i < 6; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query.substr(0, 6), "delete");
    // The digest is computed again from the body as received, so the header must match the exact
    // bytes sent.
    EXPECT_EQ(r.header("Content-MD5"), md5_base64(std::string_view(r.body)));
    // In quiet mode S3 names only the failed keys in its reply. Without it the deleted ones are
    // named too.
    EXPECT_EQ(r.body.find("<Quiet>"), std::string::npos);
    batch_sizes.push_back(count(r.body, "<Key>"));
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_NE(requests[3].body.find("<Key>k0000</Key>"), std::string::npos);
  EXPECT_NE(requests[5].body.find("<Key>k2499</Key>"), std::string::npos);
  EXPECT_EQ(requests[6].method, "DELETE");
}

// The batch request itself succeeds and reports a failure for one key only. The client goes on to
// delete the bucket, and the caller gets the 409 of that last request.
TEST(Teardown, PerKeyFailuresStillSendDeleteBucketWhoseErrorIsReturned) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a", "b"})});
  fake.server.push(FakeResponse{.body = delete_result_xml({"a"}, {"b"})});
  fake.server.push(FakeResponse{.status = 409,
                                .body = test::error_xml("BucketNotEmpty", "The bucket is not empty")});
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  auto outcome = fake.run(fake.client.delete_bucket());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("BucketNotEmpty"), std::string::npos)
      << outcome.error().to_string();
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  bool told = false;
  for (const auto& t : records.texts()) told = told || t.find("'b'") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST(Teardown, FailingListingDeletesNothing) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")});
  EXPECT_FALSE(fake.run(fake.client.delete_bucket()));
  EXPECT_EQ(fake.server.request_count(), 1u);
}

// Here the whole batch request is refused, unlike a reply that lists single failures, so no third
// request may follow.
TEST(Teardown, FailingDeleteObjectsKeepsTheBucket) {
  FakeBucket fake;
  fake.server.push(FakeResponse{.body = list_page_xml({"a"})});
  fake.server.push(FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")});
  EXPECT_FALSE(fake.run(fake.client.delete_bucket()));
  EXPECT_EQ(fake.server.request_count(), 2u);
}

}  // namespace
}  // namespace kb::s3
