#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "src/s3/body_buffer.hpp"

namespace kb::s3 {
namespace {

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

// A large body's pages go back to the pool with its block and serve the next
// body of about their size, never one less than half their size; an idle
// transport's clear() gives them back to the system.
TEST(BodyBuffer, LargeBodiesReusePagesOfTheirSizeFromThePool) {
  auto pool = std::make_shared<PagePool>();
  const auto bytes = pattern(1 << 20);
  const std::uint8_t* first = nullptr;
  {
    BodyBuffer b(pool);
    b.reserve(bytes.size());
    b.append(bytes.data(), bytes.size());
    first = b.data();
    auto block = std::move(b).into_block();
    EXPECT_EQ(pool->kept_bytes(), 0u);
  }
  EXPECT_EQ(pool->kept_bytes(), std::size_t{1} << 20);

  BodyBuffer small(pool);
  small.reserve(256 * 1024);  // a quarter of the kept block: not worth pinning it
  EXPECT_NE(small.data(), first);
  EXPECT_EQ(pool->kept_bytes(), std::size_t{1} << 20);

  BodyBuffer again(pool);
  again.reserve(900 * 1024);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(pool->kept_bytes(), 0u);
  again.append(bytes.data(), bytes.size());
  EXPECT_TRUE(again == bytes);

  // Growing out of a kept block copies what has arrived into the next one.
  BodyBuffer grown(pool);
  grown.append(bytes.data(), 200 * 1024);
  grown.reserve(bytes.size());
  grown.append(bytes.data() + 200 * 1024, bytes.size() - 200 * 1024);
  EXPECT_TRUE(grown == bytes);

  small = BodyBuffer();
  EXPECT_GT(pool->kept_bytes(), 0u);
  pool->clear();
  EXPECT_EQ(pool->kept_bytes(), 0u);
}

TEST(BodyBuffer, ThePoolKeepsNoMoreThanItsBound) {
  auto pool = std::make_shared<PagePool>();
  std::vector<BodyBuffer> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.emplace_back(pool);
    bodies.back().reserve(PagePool::kLargestBlock);
  }
  BodyBuffer too_large(pool);
  too_large.reserve(PagePool::kLargestBlock + 4096);
  too_large = BodyBuffer();
  EXPECT_EQ(pool->kept_bytes(), 0u);
  bodies.clear();
  EXPECT_EQ(pool->kept_bytes(), PagePool::kMostBytes);
}

}  // namespace
}  // namespace kb::s3
