/*
 * Feeds BodyBuffer a known byte pattern in pieces of several sizes, then follows the same bytes
 * through a move and into the final block. A second test pins the edge where nothing is ever
 * stored.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "src/s3/body_buffer.hpp"

namespace kb::s3 {
namespace {

// The i / 251 term breaks the 256-byte period of i * 7: bytes 0 and 256 would both be 0, but come
// out as 0 and 1, so data shifted by 256 shows up.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

// Growth crosses from the heap to pages of its own and remaps those pages;
// every byte must survive each move, and the block must outlive the buffer.
TEST(BodyBuffer, KeepsEveryByteAcrossGrowthAndIntoItsBlock) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t piece;
    std::size_t first_room;
  };
  const Case cases[] = {
      {"small on the heap", 1000, 100, 0},
      {"heap, then pages", 300 * 1024, 16 * 1024, 64 * 1024},
      {"pages remapped many times", 3 * 1024 * 1024 + 17, 16 * 1024 + 3, 128 * 1024},
      {"one append past the room", 200 * 1024, 200 * 1024, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = pattern(c.total);
    BodyBuffer b;
    b.reserve(c.first_room);
    // The last piece is trimmed: 300 KiB in 16 KiB steps ends with 12 KiB.
    for (std::size_t at = 0; at < c.total; at += c.piece) {
      b.append(expected.data() + at, std::min(c.piece, c.total - at));
    }
    ASSERT_EQ(b.size(), c.total);
    EXPECT_GE(b.capacity(), c.total);
    EXPECT_TRUE(b == expected);

    BodyBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    auto block = std::move(moved).into_block();
    EXPECT_TRUE(moved.empty());
    // Fatal on mismatch, because std::equal below reads c.total bytes from the block.
    ASSERT_EQ(block->size, c.total);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block->data));
  }
}

TEST(BodyBuffer, AnEmptyBufferGivesAnEmptyBlock) {
  BodyBuffer b;
  EXPECT_TRUE(b == std::vector<std::uint8_t>{});
  EXPECT_FALSE(b == std::vector<std::uint8_t>{1});
  b.append(nullptr, 0);
  auto block = std::move(b).into_block();
  EXPECT_EQ(block->size, 0u);
}

}  // namespace
}  // namespace kb::s3
