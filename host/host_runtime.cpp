/*
 * Runs a storage's query as two coroutines joined by a reply channel: one awaits the operation,
 * the other receives replies meanwhile. Both fill one shared Received without a lock, because they
 * run on the same strand. The query ends when both have ended.
 */
#include "host/host_runtime.hpp"

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "model/queryable.hpp"

namespace kb::host {
namespace {

// `count` is separate from the vector's size because with on_reply set the vector stays empty, yet
// close_after still needs the number received.
struct Received {
  std::vector<Sample> replies;
  std::size_t count = 0;
  std::function<void(Sample)> on_reply;

  void add(Sample s) {
    ++count;
    if (on_reply) {
      on_reply(std::move(s));
    } else {
      replies.push_back(std::move(s));
    }
  }
};

asio::awaitable<Status> run_then_drain(Storage& storage, Query query,
                                       std::shared_ptr<ReplyChannel> channel,
                                       std::shared_ptr<Received> received,
                                       std::function<void()> on_started) {
  Pending<void> pending = storage.on_query(std::move(query));
  // The storage is not touched after this point; just the pending operation is awaited.
  if (on_started) on_started();
  Status outcome = co_await std::move(pending);
  // Nothing is sent after on_query ends: take what is buffered, then close,
  // which also ends the receiving loop.
  while (channel->try_receive([&](asio::error_code ec, Sample s) {
    if (!ec) received->add(std::move(s));
  })) {
  }
  channel->close();
  co_return outcome;
}

asio::awaitable<int> receive_all(std::shared_ptr<ReplyChannel> channel,
                                 std::shared_ptr<Received> received,
                                 std::optional<std::size_t> close_after) {
  for (;;) {
    // Tested before each receive, so a limit of 0 closes the channel without waiting for a reply.
    if (close_after && received->count >= *close_after) {
      // close() alone leaves a sender that waits for room waiting for good.
      channel->cancel();
      channel->close();
      break;
    }
    // as_tuple delivers a closed or cancelled channel as an error code instead of an exception,
    // making it the loop's normal end.
    auto [ec, sample] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    received->add(std::move(sample));
  }
  co_return 0;
}

asio::awaitable<Result<std::vector<Sample>>> query_on(Storage& storage, KeyExpr key_expr,
                                                      std::string parameters,
                                                      QueryOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // The channel takes this coroutine's executor, which is the strand query() spawned it on.
  auto [sender, channel] = make_reply_channel(co_await asio::this_coro::executor, options.capacity);
  Query query{std::move(key_expr), std::move(parameters), std::nullopt, sender, nullptr};
  auto received = std::make_shared<Received>();
  received->on_reply = std::move(options.on_reply);
  auto [outcome, ignored] =
      co_await (run_then_drain(storage, std::move(query), channel, received,
                               std::move(options.on_started)) &&
                receive_all(channel, received, options.close_after));
  (void)ignored;
  // On failure the replies collected so far are dropped, though those already passed to on_reply
  // have been seen. On success with on_reply set, the returned vector is empty.
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return std::move(received->replies);
}

}  // namespace

// `e` must hold an exception: rethrowing a null pointer is undefined.
std::string exception_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// Blocks until the query ends, so call it from outside the pool: a pool thread waiting here could
// not run the work it waits for.
Result<std::vector<Sample>> HostRuntime::query(Storage& storage, KeyExpr key_expr,
                                               std::string parameters, QueryOptions options) {
  // One strand: the receiving loop and the final drain never run at once.
  return run(asio::co_spawn(asio::make_strand(pool_),
                            query_on(storage, std::move(key_expr), std::move(parameters), options),
                            asio::use_awaitable));
}

}  // namespace kb::host
