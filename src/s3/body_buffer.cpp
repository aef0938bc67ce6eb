/*
 * Collects an answer's bytes on the heap, moves them into mapped pages once they are many, and
 * recycles those pages through a mutex-guarded pool. append() asks reserve() for room, and
 * reserve() tries the pool before the system. Pages leave through drop_pages(), called by
 * release() or by the deleter that into_block() attaches. `mapped_` decides between that path and
 * free(), so it must change together with `data_` and `capacity_`.
 */
#include "src/s3/body_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kb::s3 {
namespace {

// From this size on a body gets pages of its own: the heap would copy it on
// every growth and hand its pages back and forth with the system.
constexpr std::size_t kMappedFrom = 128 * 1024;
// Blocks a pool keeps at most, so looking through them stays cheap.
constexpr std::size_t kMostBlocks = 128;

// With 4096-byte pages 131072 stays as it is and 131073 becomes 135168. The check keeps the sum
// from wrapping to a tiny size.
std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

// Hands mapped pages back to the pool while it exists, else to the system.
void drop_pages(PagePool* pool, PagePool::Pages pages) noexcept {
  if (pool != nullptr) {
    pool->give(pages);
  } else {
    ::munmap(pages.data, pages.capacity);
  }
}

}  // namespace

std::optional<PagePool::Pages> PagePool::take(std::size_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    // Halving the capacity cannot overflow, as doubling `bytes` could. A request for 200 KiB
    // accepts blocks of 200 to 400 KiB and passes over one of 404 KiB.
    if (it->capacity >= bytes && it->capacity / 2 <= bytes &&
        (best == kept_.end() || it->capacity < best->capacity)) {
      best = it;
    }
  }
  if (best == kept_.end()) return std::nullopt;
  // The last entry fills the gap, so the order of `kept_` carries no meaning.
  Pages pages = *best;
  *best = kept_.back();
  kept_.pop_back();
  kept_bytes_ -= pages.capacity;
  return pages;
}

void PagePool::give(Pages pages) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (pages.capacity <= kLargestBlock && kept_bytes_ + pages.capacity <= kMostBytes &&
        kept_.size() < kMostBlocks) {
      try {
        // The push comes first: if it throws, `kept_bytes_` still equals the sum of the kept
        // capacities.
        kept_.push_back(pages);
        kept_bytes_ += pages.capacity;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: unmapped below.
      }
    }
  }
  ::munmap(pages.data, pages.capacity);
}

void PagePool::clear() noexcept {
  std::vector<Pages> dropped;
  {
    std::lock_guard lock(mutex_);
    // Only the swap happens under the lock, so the munmap calls hold up no other thread.
    dropped.swap(kept_);
    kept_bytes_ = 0;
  }
  for (const Pages& p : dropped) ::munmap(p.data, p.capacity);
}

std::size_t PagePool::kept_bytes() const noexcept {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

// The source is left with a null pointer and `mapped_` false, so its destructor has nothing to
// give back.
BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false)),
      pool_(std::move(other.pool_)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { release(); }

void BodyBuffer::release() noexcept {
  if (mapped_) {
    drop_pages(pool_.get(), {data_, capacity_});
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void BodyBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // Bytes in this branch are still the heap's, because mapped room is never below kMappedFrom.
  // When realloc fails the old block stays valid and owned.
  if (bytes < kMappedFrom) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = bytes;
    return;
  }
  const std::size_t room = page_rounded(bytes);
  // Resident pages that fit are worth the copy of what has arrived.
  if (auto kept = pool_ ? pool_->take(room) : std::nullopt) {
    if (size_ > 0) std::memcpy(kept->data, data_, size_);
    // release() zeroes `size_`, so it is saved first. Pool pages are not cleared: nothing past
    // `size_` may be read.
    const std::size_t size = size_;
    release();
    data_ = kept->data;
    size_ = size;
    capacity_ = kept->capacity;
    mapped_ = true;
    return;
  }
  // mremap carries the contents along, so only the step from heap to pages copies. On failure the
  // members are untouched and the old bytes remain.
  void* grown = mapped_ ? ::mremap(data_, capacity_, room, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) {
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = room;
}

void BodyBuffer::append(const std::uint8_t* bytes, std::size_t len) {
  if (len == 0) return;
  // `size_` never exceeds `capacity_`, so the subtraction cannot wrap. Doubling keeps regrowth
  // rare: with 100 of 128 bytes used, adding 50 reserves 256. `bytes` must not point into this
  // buffer, since reserve() may move it.
  if (len > capacity_ - size_) {
    if (len > SIZE_MAX - size_) throw std::bad_alloc();
    reserve(std::max(size_ + len, capacity_ * 2));
  }
  std::memcpy(data_ + size_, bytes, len);
  size_ += len;
}

std::shared_ptr<const PooledBlock> BodyBuffer::into_block() && {
  // Allocated before the members are reset: if this throws, the buffer still owns its bytes.
  auto* block = new PooledBlock{data_, size_};
  const std::size_t capacity = std::exchange(capacity_, 0);
  const bool mapped = std::exchange(mapped_, false);
  // A weak reference lets the pool die before its blocks; the deleter then unmaps the pages
  // itself. The capacity travels along because the block records only the size in use.
  std::weak_ptr<PagePool> pool = pool_;
  data_ = nullptr;
  size_ = 0;
  // Should the control block fail to come, the deleter still frees the bytes.
  return std::shared_ptr<const PooledBlock>(block, [capacity, mapped, pool](const PooledBlock* b) {
    auto* data = const_cast<std::uint8_t*>(b->data);
    if (mapped) {
      drop_pages(pool.lock().get(), {data, capacity});
    } else {
      std::free(data);
    }
    delete b;
  });
}

bool operator==(const BodyBuffer& a, const std::vector<std::uint8_t>& b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kb::s3
