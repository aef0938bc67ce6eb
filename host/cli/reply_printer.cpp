/*
 * Holds replies until the stream ends or a limit is crossed, then prints them; finish() must
 * follow the last add(), or held replies stay unprinted.
 */
#include "host/cli/reply_printer.hpp"

#include <algorithm>

#include "host/cli/output.hpp"

namespace kb::cli {

void ReplyPrinter::print(const Sample& reply) {
  if (format_ == ReplyFormat::Json) {
    write_reply_json(out_, reply);
  } else {
    write_reply_line(out_, reply);
  }
}

void ReplyPrinter::add(Sample reply) {
  ++count_;
  if (streaming_) {
    print(reply);
    return;
  }
  held_bytes_ += reply.value.payload.len();
  held_.push_back(std::move(reply));
  // Both limits are inclusive: with the default count, 1000 replies are still held and the 1001st
  // releases them.
  if (held_.size() > sorted_replies_ || held_bytes_ > sorted_bytes_) {
    // Too large to sort: arrival order from here on, for the held ones too.
    for (const auto& r : held_) print(r);
    held_ = {};
    held_bytes_ = 0;
    streaming_ = true;
  }
}

void ReplyPrinter::finish() {
  // Stable, so replies with equal keys keep their arrival order; after streaming began nothing is
  // held and this does nothing.
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Sample& a, const Sample& b) { return a.key_expr.as_str() < b.key_expr.as_str(); });
  for (const auto& r : held_) print(r);
  held_ = {};
  held_bytes_ = 0;
}

}  // namespace kb::cli
