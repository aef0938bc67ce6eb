#pragma once
// An answer's body as it arrives. A large body lives in pages of its own, so
// its room grows by remapping them, never by copying, and every page is
// written once; the bytes then leave as a shared block, again without a copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/zslice.hpp"

namespace kb::s3 {

class BodyBuffer {
 public:
  BodyBuffer() = default;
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
};

}  // namespace kb::s3
