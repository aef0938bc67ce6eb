// Local input: a regular file, a pipe or a device is read whole, bounded in
// size and in how long it may give nothing, holding at most what it read
// plus one piece while it reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/cli/file_read.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

std::string joined(const ZBuf& b) {
  std::string out;
  for (auto s : b.slices()) out.append(reinterpret_cast<const char*>(s.data()), s.size());
  return out;
}

// What a writer does to a FIFO: after `start_after`, open it, write each
// chunk with `pause` before it, then hold it open for `hold_open` and close.
// Every wait ends early when the writer is dropped, so a reader that gave up
// leaves nothing behind; one that waits for ever is woken by the close.
struct Script {
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds hold_open{0};
  std::chrono::milliseconds start_after{0};
};

class FifoWriter {
 public:
  FifoWriter(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FifoWriter() {
    {
      std::lock_guard lock(mutex_);
      dropped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // False when dropped meanwhile.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [&] { return dropped_; });
  }

  void run() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader that gave up gives EPIPE
    if (!wait(script_.start_after)) return;
    int fd = -1;
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (!wait(10ms)) return;  // ENXIO until a reader has it open
    }
    ::fcntl(fd, F_SETFL, 0);
    for (const auto& chunk : script_.chunks) {
      if (!wait(script_.pause)) break;
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    wait(script_.hold_open);
    ::close(fd);
  }

  std::string path_;
  Script script_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dropped_ = false;
  std::thread thread_;
};

struct Fifo {
  test::TempDir dir;
  std::string path = dir.path() + "/input";
  Fifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
};

// Long enough that a reader which ignores the silence bound is woken by the
// writer's close, and its success fails the case instead of hanging it.
constexpr auto kRescue = 10s;

TEST(CliInputRead, AFifoIsReadWholeInPiecesAsItsWriterSendsThem) {
  const std::string big = pattern(kInputPieceBytes * 2 + 3);
  struct Case {
    const char* name;
    Script script;
    std::string want;
  } cases[] = {
      {"a writer that opens and closes at once", {}, ""},
      {"a few bytes", {{"hello"}}, "hello"},
      {"chunks with pauses well under the bound, across pieces",
       {{big.substr(0, kInputPieceBytes - 1), big.substr(kInputPieceBytes - 1, kInputPieceBytes + 2),
         big.substr(2 * kInputPieceBytes + 1)},
        20ms},
       big},
      {"a writer that comes late, within the bound", {{"late"}, 0ms, 0ms, 100ms}, "late"},
  };
  for (auto& c : cases) {
    Fifo fifo;
    FifoWriter writer(fifo.path, c.script);
    auto got = read_input(fifo.path, {std::size_t{64} << 20, 5s});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(joined(*got), c.want) << c.name;
    for (auto s : got->slices()) EXPECT_LE(s.size(), kInputPieceBytes) << c.name;
  }
}

TEST(CliInputRead, AnInputThatGivesNothingForTooLongIsGivenUp) {
  struct Case {
    const char* name;
    Script script;
  } cases[] = {
      {"a FIFO that no one opens to write", {{}, 0ms, 0ms, kRescue}},
      {"a writer that opens and sends nothing", {{}, 0ms, kRescue}},
      {"a writer that stalls after some bytes", {{"abc"}, 0ms, kRescue}},
  };
  for (auto& c : cases) {
    {
      Fifo fifo;
      FifoWriter writer(fifo.path, c.script);
      auto got = read_input(fifo.path, {1024, 200ms});
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << got->len() << " bytes";
      EXPECT_EQ(got.error().to_string(), fifo.path + ": nothing came for 0.2 s") << c.name;
    }
    // The reader of the configuration's text shares the bound.
    Fifo fifo;
    FifoWriter writer(fifo.path, c.script);
    auto text = read_whole_file(fifo.path, {1024, 200ms});
    ASSERT_FALSE(text.has_value()) << c.name << " gave " << text->size() << " bytes";
    EXPECT_EQ(text.error().to_string(), fifo.path + ": nothing came for 0.2 s") << c.name;
  }
}

TEST(CliInputRead, RegularFilesAreOneSliceOfTheirSizeAndBoundedBeforeTheyAreRead) {
  test::TempDir dir;
  const std::string big = pattern(kInputPieceBytes * 3 + 5);
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    const std::string path = dir.write("f", content);
    auto got = read_input(path, {big.size()});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->slice_count(), 1u) << content.size();
    EXPECT_EQ(joined(*got), content) << content.size();
    auto whole = read_whole_file(path, {big.size()});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(std::string(whole->begin(), whole->end()), content);
  }
  const std::string path = dir.write("f", big);
  auto over = read_input(path, {big.size() - 1});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), path + ": larger than " + std::to_string(big.size() - 1) + " bytes");
}

TEST(CliInputRead, FilesThatCannotBeReadSayWhy) {
  test::TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path() + "/absent", dir.path() + "/absent: cannot open: No such file or directory"},
      {dir.path(), dir.path() + ": cannot read: Is a directory"},
      {"/dev/zero", "/dev/zero: larger than 3000000 bytes"},
  };
  for (const auto& c : cases) {
    auto got = read_input(c.path, {3'000'000});
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().to_string(), c.error);
    auto whole = read_whole_file(c.path, {3'000'000});
    ASSERT_FALSE(whole.has_value()) << c.path;
    EXPECT_EQ(whole.error().to_string(), c.error);
  }
}

// An endless device up to its bound: what was read plus one piece at most,
// never a growing copy of it (which held one and a half times the bound).
TEST(CliInputRead, AnEndlessDeviceHoldsWhatWasReadPlusOnePiece) {
  for (std::size_t bound : {kInputPieceBytes * 8, kInputPieceBytes * 8 + 12345}) {
    test_support::AllocationCounter counter;
    auto got = read_input("/dev/zero", {bound});
    const std::size_t peak = counter.peak_bytes();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().to_string(), HasSubstr("larger than"));
    EXPECT_GT(peak, bound) << "the bound's bytes were read";
    EXPECT_LE(peak, bound + kInputPieceBytes + 64 * 1024) << bound;
  }
  // Within the bound: the bytes come back in pieces, none copied.
  Fifo fifo;
  const std::string content = pattern(kInputPieceBytes * 4 + 1);
  FifoWriter writer(fifo.path, {{content}});
  test_support::AllocationCounter counter;
  auto got = read_input(fifo.path, {content.size()});
  const std::size_t peak = counter.peak_bytes();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(joined(*got), content);
  EXPECT_LE(peak, content.size() + kInputPieceBytes + 64 * 1024);
}

}  // namespace
}  // namespace kb::cli
