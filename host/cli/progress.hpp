#pragma once
// A one-line progress bar on a terminal; silent elsewhere.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kb::cli {

class Progress {
 public:
  Progress(std::size_t total, std::FILE* out);
  // One item done, with its size in bytes; redraws the bar.
  void advance(std::uint64_t bytes, bool failed);
  // Prints a line above the bar without tearing it.
  void message(const std::string& line);
  // Clears the bar.
  void finish();

  std::size_t done() const { return done_; }
  std::size_t failed() const { return failed_; }
  std::uint64_t bytes() const { return bytes_; }
  bool on_terminal() const { return tty_; }

 private:
  void draw_locked();
  std::mutex mu_;
  std::size_t total_;
  std::FILE* out_;
  bool tty_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace kb::cli
