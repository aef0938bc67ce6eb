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

std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

void free_block(std::uint8_t* data, std::size_t capacity, bool mapped) noexcept {
  if (data == nullptr) return;
  if (mapped) {
    ::munmap(data, capacity);
  } else {
    std::free(data);
  }
}

}  // namespace

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { release(); }

void BodyBuffer::release() noexcept {
  free_block(data_, capacity_, mapped_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void BodyBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  if (bytes < kMappedFrom) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = bytes;
    return;
  }
  const std::size_t room = page_rounded(bytes);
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
  if (len > capacity_ - size_) {
    if (len > SIZE_MAX - size_) throw std::bad_alloc();
    reserve(std::max(size_ + len, capacity_ * 2));
  }
  std::memcpy(data_ + size_, bytes, len);
  size_ += len;
}

std::shared_ptr<const PooledBlock> BodyBuffer::into_block() && {
  auto* block = new PooledBlock{data_, size_};
  const std::size_t capacity = std::exchange(capacity_, 0);
  const bool mapped = std::exchange(mapped_, false);
  data_ = nullptr;
  size_ = 0;
  // Should the control block fail to come, the deleter still frees the bytes.
  return std::shared_ptr<const PooledBlock>(block, [capacity, mapped](const PooledBlock* b) {
    free_block(const_cast<std::uint8_t*>(b->data), capacity, mapped);
    delete b;
  });
}

bool operator==(const BodyBuffer& a, const std::vector<std::uint8_t>& b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kb::s3
