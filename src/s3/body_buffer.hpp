#pragma once
// An answer's body as it arrives. A large body lives in pages of its own, so
// its room grows by remapping them, never by copying, and every page is
// written once; the bytes then leave as a shared block, again without a copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model/zslice.hpp"

namespace kb::s3 {

// Pages of large bodies whose readers are done with them, kept while the
// transport is busy: writing the next body of about that size into resident
// pages saves a fault and a zeroed page per 4 KiB, which cost more than the
// bytes' own copy. Bounded in blocks and bytes; emptied when the transport
// goes idle. Shared between the transfer thread and whoever drops a body.
class PagePool {
 public:
  struct Pages {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
  };
  static constexpr std::size_t kMostBytes = 64u << 20;
  static constexpr std::size_t kLargestBlock = 16u << 20;

  PagePool() = default;
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;
  ~PagePool() { clear(); }

  // The smallest kept block of `bytes` to twice that, if there is one.
  std::optional<Pages> take(std::size_t bytes) noexcept;
  // Keeps the block while there is room for it, unmaps it otherwise.
  void give(Pages pages) noexcept;
  // Unmaps every kept block.
  void clear() noexcept;
  std::size_t kept_bytes() const noexcept;

 private:
  mutable std::mutex mutex_;
  std::vector<Pages> kept_;
  std::size_t kept_bytes_ = 0;
};

class BodyBuffer {
 public:
  BodyBuffer() = default;
  // Large room comes from `pool` when it holds a block that fits, and goes
  // back to it with the buffer or its block.
  explicit BodyBuffer(std::shared_ptr<PagePool> pool) : pool_(std::move(pool)) {}
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  // Room for `bytes` in all; throws std::bad_alloc when there is none.
  void reserve(std::size_t bytes);
  // Grows the room as reserve() does when it is short.
  void append(const std::uint8_t* bytes, std::size_t len);

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return data_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  // The bytes as a block for slices to share; the buffer is left empty.
  std::shared_ptr<const PooledBlock> into_block() &&;

  friend bool operator==(const BodyBuffer& a, const std::vector<std::uint8_t>& b) noexcept;

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // pages of its own rather than the heap's
  std::shared_ptr<PagePool> pool_;
};

}  // namespace kb::s3
