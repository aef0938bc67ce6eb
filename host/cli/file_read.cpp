#include "host/cli/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace kb::cli {
namespace {

constexpr std::size_t kFirstChunk = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::vector<std::uint8_t>> read_all(const std::string& path, std::optional<std::size_t> max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return plain_error(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  const std::size_t limit = max_bytes.value_or(std::numeric_limits<std::size_t>::max() - 1);
  const auto too_large = [&] { return plain_error(fmt::format("{}: larger than {} bytes", path, limit)); };
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // A regular file's size is known: room for it and one byte more, so the read
  // that sees the end needs no growth.
  std::size_t room = kFirstChunk;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  bytes.resize(std::min(room, limit + 1));
  std::size_t len = 0;
  for (;;) {
    if (len == bytes.size()) {
      if (len > limit) return too_large();
      bytes.resize(std::min(std::max(bytes.size() * 2, kFirstChunk), limit + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + len, bytes.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plain_error(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > limit) return too_large();
  bytes.resize(len);
  return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::optional<std::size_t> max_bytes) {
  try {
    return read_all(path, max_bytes);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return plain_error(fmt::format("{}: not enough memory to read it", path));
}

}  // namespace kb::cli
