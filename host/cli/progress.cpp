/*
 * Keeps counts of finished items under one mutex, so several threads can report to the same bar;
 * draw_locked() expects the caller to hold that mutex.
 */
#include "host/cli/progress.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "host/cli/output.hpp"
#include "host/cli/output_sink.hpp"
#include "host/cli/safe_text.hpp"

namespace kb::cli {
namespace {
constexpr std::size_t kBarWidth = 30;
}

Progress::Progress(std::size_t total, std::FILE* out)
    : total_(total), out_(out), tty_(isatty(fileno(out)) == 1) {}

void Progress::advance(std::uint64_t bytes, bool failed) {
  std::lock_guard lock(mu_);
  ++done_;
  bytes_ += bytes;
  if (failed) ++failed_;
  draw_locked();
}

void Progress::message(const std::string& line) {
  std::lock_guard lock(mu_);
  // Wipes the bar's line first, since the message would otherwise start on top of it;
  // draw_locked() then puts the bar on the line below.
  if (tty_) fmt::print(out_, "\r\033[K");
  // A failure's text can carry a server's words: escaped like every message.
  FileSink sink(out_);
  write_terminal_text(sink, line, "");
  sink.write("\n");
  draw_locked();
}

void Progress::draw_locked() {
  if (!tty_) return;
  // For 3 of 10 items, 3 * 30 / 10 fills 9 cells; a total of zero shows a full bar instead of
  // dividing by zero.
  std::size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
  fmt::print(out_, "\r\033[K[{}{}] {}/{} files, {}{}", std::string(filled, '#'),
             std::string(kBarWidth - filled, '.'), done_, total_, human_size(bytes_),
             failed_ ? fmt::format(", {} failed", failed_) : "");
  std::fflush(out_);
}

void Progress::finish() {
  std::lock_guard lock(mu_);
  if (tty_) {
    fmt::print(out_, "\r\033[K");
    std::fflush(out_);
  }
}

}  // namespace kb::cli
