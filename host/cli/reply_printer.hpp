#pragma once
// The order in which `get` prints: a small answer sorted by key; once an
// answer grows past kSortedReplies replies or kSortedBytes of payload, what
// is held is printed and every later reply as it arrives, so memory stays
// bounded by the limits, not by the answer.

#include <cstddef>
#include <vector>

#include "host/cli/output_sink.hpp"
#include "model/sample.hpp"

namespace kb::cli {

inline constexpr std::size_t kSortedReplies = 1000;
inline constexpr std::size_t kSortedBytes = 64 * 1024 * 1024;

enum class ReplyFormat { Text, Json };

class ReplyPrinter {
 public:
  ReplyPrinter(OutputSink& out, ReplyFormat format, std::size_t sorted_replies = kSortedReplies,
               std::size_t sorted_bytes = kSortedBytes)
      : out_(out), format_(format), sorted_replies_(sorted_replies), sorted_bytes_(sorted_bytes) {}

  void add(Sample reply);
  // Prints what is still held, sorted by key when the answer stayed small.
  void finish();

  std::size_t count() const { return count_; }
  bool streaming() const { return streaming_; }

 private:
  void print(const Sample& reply);

  OutputSink& out_;
  ReplyFormat format_;
  std::size_t sorted_replies_;
  std::size_t sorted_bytes_;
  std::vector<Sample> held_;
  std::size_t held_bytes_ = 0;
  std::size_t count_ = 0;
  bool streaming_ = false;
};

}  // namespace kb::cli
