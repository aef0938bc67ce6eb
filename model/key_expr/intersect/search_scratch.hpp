#pragma once
// Fixed scratch space for the intersector's searches, on the stack. A search
// that needs more gives up and the in-place segment match answers instead:
// nothing is ever allocated.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kb::key_expr::detail {

// Pairs of positions the memoising search can remember.
inline constexpr std::size_t kMaxVisitedPairs = 4096;
// Alternatives it can keep open at once.
inline constexpr std::size_t kMaxPendingChoices = 64;

// A rows x cols grid of flags, all clear until first marked. Storage is set
// up by `start`, so a search that never branches never pays for it.
class VisitedPairs {
 public:
  VisitedPairs() noexcept {}  // NOLINT: words_ stays uninitialised until start()
  VisitedPairs(const VisitedPairs&) = delete;
  VisitedPairs& operator=(const VisitedPairs&) = delete;

  bool started() const noexcept { return started_; }
  // False, and not started, when the grid would exceed kMaxVisitedPairs.
  bool start(std::size_t rows, std::size_t cols) noexcept {
    if (cols != 0 && rows > kMaxVisitedPairs / cols) return false;
    cols_ = cols;
    std::fill_n(words_, (rows * cols + 63) / 64, std::uint64_t{0});
    started_ = true;
    return true;
  }
  // Marks (row, col); true when it was already marked.
  bool mark(std::size_t row, std::size_t col) noexcept {
    const std::size_t bit = row * cols_ + col;
    std::uint64_t& word = words_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const bool seen = (word & mask) != 0;
    word |= mask;
    return seen;
  }

 private:
  std::uint64_t words_[kMaxVisitedPairs / 64];
  std::size_t cols_ = 0;
  bool started_ = false;
};

// Alternatives left to explore, last in first out.
template <class T>
class PendingStack {
 public:
  PendingStack() noexcept {}  // NOLINT: items_ is written before it is read
  bool empty() const noexcept { return size_ == 0; }
  // False, and nothing pushed, when full.
  bool push(const T& v) noexcept {
    if (size_ == kMaxPendingChoices) return false;
    items_[size_++] = v;
    return true;
  }
  T pop() noexcept { return items_[--size_]; }

 private:
  T items_[kMaxPendingChoices];
  std::size_t size_ = 0;
};

}  // namespace kb::key_expr::detail
