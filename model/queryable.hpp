#pragma once
// The storage-facing side of a query: its record, and replying through its
// reply channel.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "model/key_expr/borrowed.hpp"
#include "model/sample.hpp"
#include "model/value.hpp"
#include "model/zresult.hpp"

namespace kb {

// Many senders, one receiver (the host), bounded; the receiver closes it.
//
// Draining (host side): receive until the query's `on_query` has completed and
// then `try_receive` until it finds nothing; every reply sent before
// `on_query` completed is then in hand. Keep work on the host's context while
// replies may come (a work guard): a send finishing on another thread drops
// the channel's hold on that context, which then stops if it has nothing else.
//
// Closing (host side): `close()` makes every later send fail with the
// channel's "Channel closed". It does not wake a sender already waiting for
// room; call `cancel()` first, which fails such senders with "Channel
// cancelled". Never call `cancel()` after `close()` while senders may be
// waiting: this Asio version then treats them as receivers. Replies still
// buffered at `close()` can no longer be received.
using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, Sample)>;

// The sending end. Copies share the channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  // Waits for room without blocking the thread; fails once the receiver closed the channel.
  asio::awaitable<Status> send(Sample s) const;
  // Hands `s` over at once when the channel has room or a waiting receiver;
  // false, and `s` untouched, when it is full or closed.
  bool try_send(Sample& s) const;

 private:
  std::shared_ptr<ReplyChannel> ch_;
};

// A channel of `capacity` buffered replies on the host's executor: the
// sending end for the `Query`, the channel itself for the host to receive
// from and close.
std::pair<ReplySender, std::shared_ptr<ReplyChannel>> make_reply_channel(asio::any_io_executor ex,
                                                                         std::size_t capacity);

using ReplyTransform = std::function<Sample(Sample)>;

class ReplyBuilder;

struct Query {
  KeyExpr key_expr;
  std::string parameters;  // form-encoded: name=value pairs joined by '&'
  std::optional<Value> value;
  ReplySender reply_sender;
  std::shared_ptr<const ReplyTransform> reply_transform;

  // Applies `reply_transform`, if any, and wraps the sample as a success result.
  ReplyBuilder reply(Sample sample) const;
};

class ReplyFuture {
 public:
  struct Sending {
    Sample sample;
    ReplySender sender;
  };
  struct Failed {
    std::optional<Error> error;  // handed out once
  };
  explicit ReplyFuture(std::variant<Sending, Failed> state) : state_(std::move(state)) {}

  // The first await of a failed future gives its error; any later await gives
  // "Overpolling of ReplyFuture detected".
  asio::awaitable<Status> await();
  // What await() would give when that needs no wait (a failed future, a
  // reply the channel takes at once), or nothing: await() then, which waits
  // for room. A result given here counts as the future's await. Costs no
  // coroutine frame.
  std::optional<Status> poll();
  bool is_failed() const noexcept { return std::holds_alternative<Failed>(state_); }

 private:
  std::variant<Sending, Failed> state_;
};

class ReplyBuilder {
 public:
  ReplyBuilder(const Query& q, std::variant<Sample, Value> result)
      : query_(&q), result_(std::move(result)) {}
  // Checks the reply against the query's key expression unless `_anyke` is set.
  ReplyFuture res_async() &&;

 private:
  const Query* query_;  // must outlive the builder and its future
  std::variant<Sample, Value> result_;  // a sample, or an error value
};

}  // namespace kb
