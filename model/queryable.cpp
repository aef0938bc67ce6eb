/*
 * Carries replies from a query back to the host over a bounded channel. A query turns a sample
 * into a builder, the builder checks it against the query's key expression and yields a future,
 * and the future sends it at once in `poll` or waits for room in `await`. An emptied `Failed`
 * state marks a future whose outcome was already given.
 */
#include "model/queryable.hpp"

#include <exception>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "model/selector.hpp"

namespace kb {

std::pair<ReplySender, std::shared_ptr<ReplyChannel>> make_reply_channel(asio::any_io_executor ex,
                                                                         std::size_t capacity) {
  auto ch = std::make_shared<ReplyChannel>(std::move(ex), capacity);
  return {ReplySender(ch), ch};
}

asio::awaitable<Status> ReplySender::send(Sample s) const {
  // Held here too, so the channel outlives a wait even if this sender goes.
  std::shared_ptr<ReplyChannel> ch = ch_;
  // A failed send fills `ec` instead of throwing, so a closed or cancelled channel ends as the
  // status below.
  asio::error_code ec;
  try {
    co_await ch->async_send(asio::error_code{}, std::move(s),
                            asio::redirect_error(asio::use_awaitable, ec));
  } catch (const std::exception& e) {
    co_return KB_FAIL("{}", e.what());
  }
  if (ec) co_return KB_FAIL("{}", ec.message());
  co_return Status{};
}

bool ReplySender::try_send(Sample& s) const {
  // This Asio builds the message only once it is taken, so a refused send
  // leaves `s` as it was (a test holds this).
  return ch_->try_send(asio::error_code{}, std::move(s));
}

ReplyBuilder Query::reply(Sample sample) const {
  // Both the pointer and the function it holds may be empty. The transform runs before `res_async`
  // checks the key, so the transformed key is the one judged.
  if (reply_transform && *reply_transform) sample = (*reply_transform)(std::move(sample));
  return ReplyBuilder(*this, std::move(sample));
}

namespace {

ReplyFuture failed_future(ZError e) { return ReplyFuture(ReplyFuture::Failed{Error(std::move(e))}); }

bool anyke_is_set(const Query& q) {
  if (q.parameters.empty()) return false;
  // A duplicated `_anyke` is not fatal: the reply is then judged by its key expression.
  auto flags = Parameters(q.parameters).get_bools({"_anyke"});
  // One name was asked for, so a successful result holds one flag. `_anyke=false` gives false,
  // `_anyke=0` gives true.
  return flags && flags->front();
}

}  // namespace

ReplyFuture ReplyBuilder::res_async() && {
  if (auto* error_value = std::get_if<Value>(&result_)) {
    Value released = std::move(*error_value);
    return failed_future(KB_ZERROR("Replying errors is not yet supported!"));
  }
  Sample sample = std::move(std::get<Sample>(result_));
  if (!anyke_is_set(*query_) && !query_->key_expr.as_keyexpr().intersects(sample.key_expr.as_keyexpr())) {
    return failed_future(KB_ZERROR(
        "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query only "
        "allowing replies on matching key expressions",
        sample.key_expr, query_->key_expr));
  }
  return ReplyFuture(std::variant<ReplyFuture::Sending, ReplyFuture::Failed>(
      std::in_place_type<ReplyFuture::Sending>, std::move(sample), query_->reply_sender));
}

std::optional<Status> ReplyFuture::poll() {
  if (auto* failed = std::get_if<Failed>(&state_)) {
    // No error left means the outcome was handed out before, whether that was a failure or a
    // completed send.
    if (!failed->error) return KB_FAIL("Overpolling of ReplyFuture detected");
    Error e = std::move(*failed->error);
    failed->error.reset();
    return fail(std::move(e));
  }
  auto& sending = std::get<Sending>(state_);
  // On refusal the sample stays in the state, so `await` can still send it.
  if (!sending.sender.try_send(sending.sample)) return std::nullopt;
  state_.emplace<Failed>();
  return Status{};
}

asio::awaitable<Status> ReplyFuture::await() {
  if (std::optional<Status> now = poll()) co_return std::move(*now);
  Sending sending = std::move(std::get<Sending>(state_));
  // Marked as used before the wait starts, so a second await meanwhile reports overpolling instead
  // of sending a moved-from sample.
  state_.emplace<Failed>();
  co_return co_await sending.sender.send(std::move(sending.sample));
}

}  // namespace kb
