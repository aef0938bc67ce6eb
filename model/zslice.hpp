#pragma once
// Payload buffers: `ZSlice`, a range of a shared immutable byte block, and
// `ZBuf`, an ordered sequence of slices.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace kb {

// A block of bytes owned elsewhere: lent by a host from a pool of its own, or
// an answer's body. When the last slice referring to it goes, the deleter
// hands it back (to the pool, if it still exists) or frees it.
struct PooledBlock {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class ZSlice {
 public:
  // Shares a byte vector; the whole vector by default.
  explicit ZSlice(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  ZSlice(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t start, std::size_t end);
  // Shares a host-lent block; `block` keeps it present while any slice refers to it.
  ZSlice(std::shared_ptr<const PooledBlock> block, std::size_t start, std::size_t end);

  std::span<const std::uint8_t> as_slice() const noexcept;
  std::size_t size() const noexcept { return end_ - start_; }

 private:
  std::variant<std::shared_ptr<const std::vector<std::uint8_t>>, std::shared_ptr<const PooledBlock>> block_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Either a run of bytes read in place or an owned copy.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(std::span<const std::uint8_t> borrowed) : view_(borrowed) {}
  explicit ContiguousBytes(std::vector<std::uint8_t> owned)
      : owned_(std::move(owned)), view_(owned_), copied_(true) {}
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;
  std::span<const std::uint8_t> bytes() const noexcept { return view_; }
  bool is_copy() const noexcept { return copied_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> view_;
  bool copied_ = false;
};

class ZBuf {
 public:
  ZBuf() = default;
  // One slice over the whole vector (an empty vector gives one empty slice).
  explicit ZBuf(std::vector<std::uint8_t> bytes);

  void add_zslice(ZSlice z);
  std::size_t len() const noexcept { return len_; }
  // The slices' byte ranges, in order; none for a buffer without slices.
  std::vector<std::span<const std::uint8_t>> slices() const;
  std::size_t slice_count() const noexcept;

 private:
  friend ContiguousBytes contiguous_bytes(const ZBuf& b);
  std::variant<std::monostate, ZSlice, std::vector<ZSlice>> slices_;
  std::size_t len_ = 0;
};

// The buffer's bytes as one run; copies only for two or more slices.
ContiguousBytes contiguous_bytes(const ZBuf& b);

}  // namespace kb
