#include "host/cli/file_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace kb::cli {
namespace {

using Clock = std::chrono::steady_clock;
using Pieces = std::vector<std::vector<std::uint8_t>>;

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

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

class PieceReader {
 public:
  PieceReader(const std::string& path, InputBounds bounds) : path_(path), bounds_(bounds) {}

  Result<Pieces> read() {
    // Non-blocking, so that opening a FIFO without a writer does not wait
    // for one: the wait for data below is bounded instead.
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return error(fmt::format("cannot open: {}", std::strerror(errno)));
    struct stat st {};
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    // A regular file's size is known: room for it and one byte more, so the
    // read that sees the end needs no second piece.
    std::size_t first = kInputPieceBytes;
    if (regular && st.st_size > 0) {
      if (static_cast<std::uint64_t>(st.st_size) > bounds_.max_bytes) return too_large();
      first = static_cast<std::size_t>(st.st_size) + 1;
    }
    Pieces pieces;
    std::size_t total = 0;
    std::size_t filled = 0;  // of the last piece
    auto quiet_since = Clock::now();
    for (;;) {
      if (pieces.empty() || filled == pieces.back().size()) {
        if (total > bounds_.max_bytes) return too_large();
        // The last piece is only as large as the byte that shows the bound passed.
        pieces.emplace_back(std::min(pieces.empty() ? first : kInputPieceBytes, bounds_.max_bytes + 1 - total));
        filled = 0;
      }
      if (!regular) {
        if (auto waited = wait_for_data(fd.get(), quiet_since); !waited) return std::unexpected(waited.error());
      }
      auto& piece = pieces.back();
      const ssize_t n = ::read(fd.get(), piece.data() + filled, piece.size() - filled);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return error(fmt::format("cannot read: {}", std::strerror(errno)));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
      total += static_cast<std::size_t>(n);
      quiet_since = Clock::now();
    }
    if (total > bounds_.max_bytes) return too_large();
    pieces.back().resize(filled);
    return pieces;
  }

 private:
  Result<void> wait_for_data(int fd, Clock::time_point quiet_since) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_since + bounds_.max_silence - Clock::now());
      if (left.count() <= 0) return error(fmt::format("nothing came for {}", seconds_text(bounds_.max_silence)));
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return error(fmt::format("cannot read: {}", std::strerror(errno)));
      if (ready > 0) return {};  // data, an end or an error: the read tells which
    }
  }

  std::unexpected<Error> error(const std::string& what) const {
    return plain_error(fmt::format("{}: {}", path_, what));
  }
  std::unexpected<Error> too_large() const { return error(fmt::format("larger than {} bytes", bounds_.max_bytes)); }

  const std::string& path_;
  InputBounds bounds_;
};

// Allocation failures become the one message; nothing else throws.
template <class T, class F>
Result<T> guarded(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return plain_error(fmt::format("{}: not enough memory to read it", path));
}

}  // namespace

Result<ZBuf> read_input(const std::string& path, InputBounds bounds) {
  return guarded<ZBuf>(path, [&]() -> Result<ZBuf> {
    auto pieces = PieceReader(path, bounds).read();
    if (!pieces) return std::unexpected(pieces.error());
    ZBuf out;
    for (auto& p : *pieces) {
      if (p.empty() && pieces->size() > 1) continue;
      out.add_zslice(ZSlice(std::make_shared<const std::vector<std::uint8_t>>(std::move(p))));
    }
    return out;
  });
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, InputBounds bounds) {
  return guarded<std::vector<std::uint8_t>>(path, [&]() -> Result<std::vector<std::uint8_t>> {
    auto pieces = PieceReader(path, bounds).read();
    if (!pieces) return std::unexpected(pieces.error());
    if (pieces->size() == 1) return std::move(pieces->front());
    std::size_t total = 0;
    for (const auto& p : *pieces) total += p.size();
    // reserve() touches no page: each one is used as a piece is copied and freed.
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (auto& p : *pieces) {
      out.insert(out.end(), p.begin(), p.end());
      std::vector<std::uint8_t>().swap(p);
    }
    return out;
  });
}

}  // namespace kb::cli
