/*
 * Keeps payload bytes as ranges over shared blocks and joins them only on demand. A slice refers
 * to a range of a vector or a pooled block; a buffer holds nothing, one slice or a list of slices,
 * so the single-slice case needs no list. Readers take spans per slice, or one contiguous run from
 * `contiguous_bytes`.
 */
#include "model/zslice.hpp"

#include <cassert>
#include <utility>

namespace kb {
namespace {

// A null block reads as empty, so callers need no null check of their own.
std::span<const std::uint8_t> whole_block(const std::shared_ptr<const std::vector<std::uint8_t>>& b) {
  return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
}
std::span<const std::uint8_t> whole_block(const std::shared_ptr<const PooledBlock>& b) {
  return b ? std::span<const std::uint8_t>(b->data, b->size) : std::span<const std::uint8_t>();
}

}  // namespace

ZSlice::ZSlice(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
    : block_(std::move(bytes)) {
  // Measured through `block_`, because `bytes` has already been moved from.
  end_ = std::visit([](const auto& b) { return whole_block(b).size(); }, block_);
}

ZSlice::ZSlice(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::size_t start,
               std::size_t end)
    : block_(std::move(bytes)), start_(start), end_(end) {
  assert(start_ <= end_);
}

ZSlice::ZSlice(std::shared_ptr<const PooledBlock> block, std::size_t start, std::size_t end)
    : block_(std::move(block)), start_(start), end_(end) {
  assert(start_ <= end_);
}

std::span<const std::uint8_t> ZSlice::as_slice() const noexcept {
  auto whole = std::visit([](const auto& b) { return whole_block(b); }, block_);
  assert(end_ <= whole.size());
  // The span does not own the bytes; it is valid only while something keeps the block alive.
  return whole.subspan(start_, end_ - start_);
}

ZBuf::ZBuf(std::vector<std::uint8_t> bytes)
    : ZBuf() {
  add_zslice(ZSlice(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
}

void ZBuf::add_zslice(ZSlice z) {
  // Must come before `z` is moved into the storage below.
  len_ += z.size();
  if (std::holds_alternative<std::monostate>(slices_)) {
    slices_ = std::move(z);
  } else if (auto* one = std::get_if<ZSlice>(&slices_)) {
    // The list is built apart because `one` points into `slices_`, and assigning to that destroys
    // the slice it held.
    std::vector<ZSlice> list;
    list.reserve(2);
    list.push_back(std::move(*one));
    list.push_back(std::move(z));
    slices_ = std::move(list);
  } else {
    std::get<std::vector<ZSlice>>(slices_).push_back(std::move(z));
  }
}

std::vector<std::span<const std::uint8_t>> ZBuf::slices() const {
  std::vector<std::span<const std::uint8_t>> out;
  if (const auto* one = std::get_if<ZSlice>(&slices_)) {
    out.push_back(one->as_slice());
  } else if (const auto* list = std::get_if<std::vector<ZSlice>>(&slices_)) {
    out.reserve(list->size());
    for (const auto& z : *list) out.push_back(z.as_slice());
  }
  return out;
}

std::size_t ZBuf::slice_count() const noexcept {
  if (std::holds_alternative<ZSlice>(slices_)) return 1;
  if (const auto* list = std::get_if<std::vector<ZSlice>>(&slices_)) return list->size();
  return 0;
}

ContiguousBytes contiguous_bytes(const ZBuf& b) {
  // A single slice is already contiguous, so its span is passed on without joining.
  if (const auto* one = std::get_if<ZSlice>(&b.slices_)) return ContiguousBytes(one->as_slice());
  const auto* list = std::get_if<std::vector<ZSlice>>(&b.slices_);
  if (list == nullptr) return ContiguousBytes(std::span<const std::uint8_t>());
  std::vector<std::uint8_t> out;
  // `len_` is the sum of the slice sizes, so slices of 3 and 4 bytes reserve 7 and the inserts
  // never reallocate.
  out.reserve(b.len_);
  for (const auto& z : *list) {
    auto bytes = z.as_slice();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return ContiguousBytes(std::move(out));
}

}  // namespace kb
