/*
 * Checks how payload buffers are put together from slices and when reading them as one run costs a
 * copy. Most checks compare data addresses: an equal address shows that bytes were shared or
 * moved, a different one that they were copied. A buffer of at most one slice is read in place,
 * one of two or more is joined into a new run. The pooled tests follow a lent block through slices
 * and buffer copies until its deleter reports it back, and the value tests check that the same
 * sharing holds one level up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/value.hpp"
#include "model/zslice.hpp"

namespace kb {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// The new slice spans the whole block and holds the only reference to it.
ZSlice slice_of(std::string_view s) {
  return ZSlice(std::make_shared<const std::vector<std::uint8_t>>(bytes_of(s)));
}

TEST(ZBufTest, EmptyBufferHasNoSliceAndNoBytes) {
  ZBuf b;
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(b.slice_count(), 0u);
  EXPECT_TRUE(b.slices().empty());
  auto run = contiguous_bytes(b);
  EXPECT_TRUE(run.bytes().empty());
  EXPECT_FALSE(run.is_copy());
}

// The address is noted before the move, since the vector is given up afterwards; moving a vector
// keeps its heap block, so the slice must point to the same place.
TEST(ZBufTest, FromBytesTakesTheVectorOverAndReadsItInPlace) {
  auto bytes = bytes_of("hello");
  const std::uint8_t* original = bytes.data();
  ZBuf b(std::move(bytes));
  EXPECT_EQ(b.len(), 5u);
  ASSERT_EQ(b.slice_count(), 1u);
  EXPECT_EQ(b.slices()[0].data(), original);
  auto run = contiguous_bytes(b);
  EXPECT_FALSE(run.is_copy());
  EXPECT_EQ(run.bytes().data(), original);
  EXPECT_EQ(text_of(run.bytes()), "hello");
}

// Unlike a default-built buffer, which has no slice, one built from an empty vector counts one
// slice of length 0.
TEST(ZBufTest, EmptyVectorGivesOneEmptySlice) {
  ZBuf b(std::vector<std::uint8_t>{});
  EXPECT_EQ(b.len(), 0u);
  EXPECT_EQ(b.slice_count(), 1u);
  EXPECT_TRUE(contiguous_bytes(b).bytes().empty());
}

TEST(ZBufTest, AddingSlicesKeepsOrderCountsEmptyOnesAndCopiesOnlyForTwoOrMore) {
  ZBuf b;
  b.add_zslice(slice_of("ab"));
  EXPECT_EQ(b.slice_count(), 1u);
  const std::uint8_t* first = b.slices()[0].data();
  EXPECT_EQ(contiguous_bytes(b).bytes().data(), first);

  b.add_zslice(slice_of("cd"));
  EXPECT_EQ(b.len(), 4u);
  ASSERT_EQ(b.slice_count(), 2u);
  // The first slice moved into the list unchanged, not copied.
  EXPECT_EQ(b.slices()[0].data(), first);
  auto run = contiguous_bytes(b);
  EXPECT_TRUE(run.is_copy());
  EXPECT_NE(run.bytes().data(), first);
  EXPECT_EQ(text_of(run.bytes()), "abcd");

  // An empty slice adds nothing to the length but still counts and keeps its place: 4 bytes in two
  // slices become 5 bytes in four.
  b.add_zslice(slice_of(""));
  b.add_zslice(slice_of("e"));
  EXPECT_EQ(b.len(), 5u);
  ASSERT_EQ(b.slice_count(), 4u);
  std::vector<std::string> parts;
  for (auto s : b.slices()) parts.push_back(text_of(s));
  EXPECT_EQ(parts, (std::vector<std::string>{"ab", "cd", "", "e"}));
  EXPECT_EQ(text_of(contiguous_bytes(b).bytes()), "abcde");
}

// The number of slices decides whether a copy is made, not the number of bytes.
TEST(ZBufTest, TwoEmptySlicesStillGiveACopyOfNoBytes) {
  ZBuf b;
  b.add_zslice(slice_of(""));
  b.add_zslice(slice_of(""));
  auto run = contiguous_bytes(b);
  EXPECT_TRUE(run.is_copy());
  EXPECT_TRUE(run.bytes().empty());
}

TEST(ZSliceTest, RangeSelectsPartOfASharedBlock) {
  auto block = std::make_shared<const std::vector<std::uint8_t>>(bytes_of("0123456789"));
  // The end is exclusive: 3 to 7 gives the four bytes "3456", and 5 to 5 gives none.
  ZSlice mid(block, 3, 7);
  ZSlice none(block, 5, 5);
  EXPECT_EQ(mid.size(), 4u);
  EXPECT_EQ(text_of(mid.as_slice()), "3456");
  EXPECT_EQ(mid.as_slice().data(), block->data() + 3);
  EXPECT_EQ(none.size(), 0u);
  ZBuf b;
  b.add_zslice(mid);
  b.add_zslice(ZSlice(block, 0, 2));
  // Slices are joined in the order they were added, not by their offset in the block, so 3 to 7
  // comes before 0 to 2.
  EXPECT_EQ(text_of(contiguous_bytes(b).bytes()), "345601");
}

// A host-side pool that lends blocks and counts the ones handed back.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  std::shared_ptr<const PooledBlock> lend(std::string_view content) {
    // Each content has a vector of its own behind a pointer, so addresses already lent stay valid
    // when storage_ grows.
    storage_.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes_of(content)));
    const auto& bytes = *storage_.back();
    // A weak reference, so that a lent block does not keep its pool alive; the deleter has to lock
    // it before it can report.
    std::weak_ptr<BlockPool> pool = weak_from_this();
    return std::shared_ptr<const PooledBlock>(
        new PooledBlock{bytes.data(), bytes.size()}, [pool](const PooledBlock* b) {
          // Only the small descriptor is deleted here, pool or no pool; the bytes belong to
          // storage_ and live as long as the pool.
          if (auto p = pool.lock()) p->returned.push_back(b->data);
          delete b;
        });
  }
  std::vector<const std::uint8_t*> returned;

 private:
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> storage_;
};

TEST(ZSlicePooledTest, BlockGoesBackToItsPoolWithTheLastSlice) {
  auto pool = std::make_shared<BlockPool>();
  auto block = pool->lend("pooled");
  const std::uint8_t* data = block->data;
  auto payload = std::make_unique<ZBuf>();
  payload->add_zslice(ZSlice(block, 0, 3));
  payload->add_zslice(ZSlice(block, 3, 6));
  // Drops the test's own reference, so that from here on the slices alone keep the block out of
  // the pool.
  block.reset();
  EXPECT_EQ(text_of(contiguous_bytes(*payload).bytes()), "pooled");

  auto copy = std::make_unique<ZBuf>(*payload);
  EXPECT_EQ(copy->slices()[0].data(), data);
  payload.reset();
  // The copy's slices still hold the block, so destroying the buffer it was copied from returns
  // nothing.
  EXPECT_TRUE(pool->returned.empty());
  EXPECT_EQ(text_of(copy->slices()[1]), "led");
  copy.reset();
  // Four slices in two buffers shared the block, yet it comes back exactly once.
  EXPECT_EQ(pool->returned, std::vector<const std::uint8_t*>{data});
}

TEST(ZSlicePooledTest, ReleasingAfterThePoolIsGoneIsHarmless) {
  auto pool = std::make_shared<BlockPool>();
  ZBuf b;
  b.add_zslice(ZSlice(pool->lend("x"), 0, 1));
  std::weak_ptr<BlockPool> watch = pool;
  // The block's bytes lived in the pool's storage, so b must not be read after this, only
  // released.
  pool.reset();
  EXPECT_TRUE(watch.expired());
  b = ZBuf();  // releases the block with no pool to return it to
  EXPECT_EQ(b.slice_count(), 0u);
}

TEST(ValueTest, FromBytesIsOneUncopiedSliceOfOctetStream) {
  auto bytes = std::vector<std::uint8_t>{1, 2, 3};
  const std::uint8_t* original = bytes.data();
  Value v = Value::from_bytes(std::move(bytes));
  EXPECT_EQ(v.payload.len(), 3u);
  ASSERT_EQ(v.payload.slice_count(), 1u);
  EXPECT_EQ(v.payload.slices()[0].data(), original);
  EXPECT_EQ(v.encoding, Encoding(KnownEncoding::ApplicationOctetStream));
  EXPECT_EQ(v.encoding.to_string(), "application/octet-stream");

  // Empty input follows the vector rule of ZBuf: one slice of length 0, not a buffer without
  // slices.
  Value empty = Value::from_bytes({});
  EXPECT_EQ(empty.payload.len(), 0u);
  EXPECT_EQ(empty.payload.slice_count(), 1u);
}

TEST(ValueTest, WithEncodingReplacesOnlyTheEncodingAndCopiesSharePayload) {
  auto bytes = bytes_of("{}");
  const std::uint8_t* original = bytes.data();
  Value v = Value::from_bytes(std::move(bytes)).with_encoding(Encoding::parse("application/json;x"));
  EXPECT_EQ(v.encoding.to_string(), "application/json;x");
  // Changing the encoding passes the payload on by move or sharing, so the address is still that
  // of the vector made above.
  EXPECT_EQ(v.payload.slices()[0].data(), original);
  Value copy = v;
  EXPECT_EQ(copy.payload.slices()[0].data(), original);
  EXPECT_EQ(copy.encoding, v.encoding);
}

}  // namespace
}  // namespace kb
