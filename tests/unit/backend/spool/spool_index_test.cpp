#include <gtest/gtest.h>

#include "src/backend/spool/spool_index.hpp"

namespace kb::backend::spool {
namespace {

// Commits an operation as the writer does: reserve, number, supersede.
std::int64_t add(SpoolIndex& index, const std::string& name, std::uint64_t bytes, bool is_put = true) {
  EXPECT_TRUE(index.reserve(bytes));
  const std::int64_t seq = index.next_seq();
  auto superseded = index.supersedable(name);
  index.committed(EntryMeta{seq, "bkt", name, is_put, bytes, seq}, superseded);
  return seq;
}

const Clock::time_point kNow = Clock::now();

TEST(SpoolIndex, ALaterOperationSupersedesAWaitingOneButNeverOvertakesOneInFlight) {
  SpoolIndex index(1000);
  add(index, "a", 10);
  const auto second = add(index, "a", 20);  // supersedes the first: only the last is uploaded
  EXPECT_EQ(index.depth().entries, 1u);
  EXPECT_EQ(index.depth().bytes, 20u);

  auto taken = index.take_next(kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->seq, second);
  const auto third = add(index, "a", 30, false);  // waits behind the upload in flight
  add(index, "b", 5);
  auto next = index.take_next(kNow);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->object_name, "b");
  EXPECT_FALSE(index.take_next(kNow));
  // Queries see the latest: the delete, though the put is still in flight.
  ASSERT_TRUE(index.latest("a"));
  EXPECT_FALSE(index.latest("a")->is_put);

  index.finished(second);
  auto last = index.take_next(kNow);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->seq, third);
}

TEST(SpoolIndex, AFailedUploadWaitsForItsRetryOrGivesWayToALaterOperation) {
  SpoolIndex index(1000);
  const auto a = add(index, "a", 1);
  ASSERT_TRUE(index.take_next(kNow));
  EXPECT_FALSE(index.failed(a, kNow + std::chrono::seconds(5)));
  EXPECT_FALSE(index.take_next(kNow));
  EXPECT_EQ(index.next_retry(), kNow + std::chrono::seconds(5));
  auto retried = index.take_next(kNow + std::chrono::seconds(5));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->seq, a);

  add(index, "a", 2);  // arrives while the retry is in flight
  EXPECT_TRUE(index.failed(a, kNow));  // superseded: the caller removes it
  index.finished(a);
  auto later = index.take_next(kNow);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes, 2u);
}

TEST(SpoolIndex, RoomIsReservedUpToMaxBytesAndFreedByUploads) {
  SpoolIndex index(100);
  const auto a = add(index, "a", 60);
  EXPECT_FALSE(index.reserve(41));
  EXPECT_TRUE(index.reserve(40));
  index.unreserve(40);  // a write that failed gives its room back
  EXPECT_TRUE(index.reserve(40));
  index.unreserve(40);
  ASSERT_TRUE(index.take_next(kNow));
  index.finished(a);
  EXPECT_TRUE(index.reserve(100));
  EXPECT_EQ(index.depth().entries, 0u);
  EXPECT_FALSE(index.depth().oldest_created_ms);
}

TEST(SpoolIndex, RestoredEntriesKeepTheirOrderAndNumbersContinue) {
  SpoolIndex index(10);
  // Two writes of "x" committed in one batch are both in the file.
  index.restore({EntryMeta{4, "bkt", "x", true, 8, 40}, EntryMeta{6, "bkt", "x", false, 1, 60},
                 EntryMeta{9, "bkt", "y", false, 8, 90}});
  EXPECT_EQ(index.depth().bytes, 17u);  // above max_bytes: kept, and puts refused
  EXPECT_EQ(index.depth().oldest_created_ms, 40);
  EXPECT_FALSE(index.reserve(1));
  EXPECT_EQ(index.next_seq(), 10);
  ASSERT_TRUE(index.latest("x"));
  EXPECT_FALSE(index.latest("x")->is_put);  // the newer, a delete
  EXPECT_EQ(index.take_next(kNow)->seq, 4);
  EXPECT_EQ(index.take_next(kNow)->seq, 9);  // x's delete waits for its put
  index.finished(4);
  ASSERT_TRUE(index.latest("x"));
  EXPECT_EQ(index.take_next(kNow)->seq, 6);
}

TEST(SpoolIndex, DiscardingKeepsOnlyTheUploadsInFlight) {
  SpoolIndex index(100);
  add(index, "a", 1);
  add(index, "b", 1);
  ASSERT_TRUE(index.take_next(kNow));
  index.discard_waiting();
  EXPECT_EQ(index.depth().entries, 1u);
  EXPECT_TRUE(index.latest("a"));
  EXPECT_FALSE(index.latest("b"));
}

}  // namespace
}  // namespace kb::backend::spool
