#pragma once
// Scratch space for the intersector's searches: on the stack for small
// operands, on the heap only beyond.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kb::key_expr::detail {

// A rows x cols grid of flags, all clear until first marked. Storage is taken
// by `start`, so a search that never branches never pays for it.
class VisitedPairs {
 public:
  VisitedPairs() noexcept {}  // NOLINT: inline_ stays uninitialised until start()
  VisitedPairs(const VisitedPairs&) = delete;
  VisitedPairs& operator=(const VisitedPairs&) = delete;

  bool started() const noexcept { return bits_ != nullptr; }
  void start(std::size_t rows, std::size_t cols) {
    cols_ = cols;
    const std::size_t words = (rows * cols + 63) / 64;
    if (words <= kInlineWords) {
      std::fill_n(inline_, words, std::uint64_t{0});
      bits_ = inline_;
    } else {
      heap_ = std::make_unique<std::uint64_t[]>(words);  // zero-filled
      bits_ = heap_.get();
    }
  }
  // Marks (row, col); true when it was already marked.
  bool mark(std::size_t row, std::size_t col) noexcept {
    const std::size_t bit = row * cols_ + col;
    std::uint64_t& word = bits_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const bool seen = (word & mask) != 0;
    word |= mask;
    return seen;
  }

 private:
  static constexpr std::size_t kInlineWords = 64;
  std::uint64_t inline_[kInlineWords];
  std::unique_ptr<std::uint64_t[]> heap_;
  std::uint64_t* bits_ = nullptr;
  std::size_t cols_ = 0;
};

// Alternatives left to explore, last in first out.
template <class T, std::size_t N>
class PendingStack {
 public:
  PendingStack() noexcept {}  // NOLINT: inline_ is written before it is read
  bool empty() const noexcept { return size_ == 0; }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  T pop() noexcept {
    --size_;
    if (size_ < N) return inline_[size_];
    T v = spill_.back();
    spill_.pop_back();
    return v;
  }

 private:
  T inline_[N];
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

}  // namespace kb::key_expr::detail
