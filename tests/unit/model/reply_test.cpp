/*
 * Follows a reply from a query to the receiving end of a bounded channel. Building the reply
 * applies the query's transform and then checks the key; the send itself happens when the
 * resulting future is awaited or polled. The fixture owns the io_context that drives the awaits
 * and the channel from which replies are read back. Later tests use a capacity of one or two to
 * show waiting, cancelling and closing, and the last one replies from a thread pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "model/queryable.hpp"

namespace kb {
namespace {

// The first placeholder is the key of the reply as checked, after any transform; the second is the
// key of the query.
constexpr const char* kNoIntersection =
    "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query only "
    "allowing replies on matching key expressions";

Sample put_on(const std::string& ke) {
  auto k = KeyExpr::try_from(ke);
  EXPECT_TRUE(k.has_value()) << ke;
  return Sample{*k, Value::from_bytes({'v'}), SampleKind::Put, std::nullopt};
}

// Success and foreign error types become marker texts that match no expected message, so a
// comparison fails with a readable reason instead of dereferencing null.
std::string zerror_message(const Status& s) {
  if (s) return "<success>";
  const auto* z = s.error().as<ZError>();
  return z ? z->message : "<not a ZError: " + s.error().to_string() + ">";
}

class ReplyTest : public testing::Test {
 protected:
  // Replaces channel_ on each call, so received_keys() reads the channel of the latest query.
  // Collect the replies to one query before making the next.
  Query make_query(const std::string& ke, std::string params, std::size_t capacity = 8,
                   std::shared_ptr<const ReplyTransform> transform = nullptr) {
    auto [sender, ch] = make_reply_channel(ctx_.get_executor(), capacity);
    channel_ = ch;
    return Query{*KeyExpr::try_from(ke), std::move(params), std::nullopt, sender, std::move(transform)};
  }

  // Runs the await on the test's io_context until nothing is left to do.
  Status await_now(ReplyFuture& f) {
    std::optional<Status> out;
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> { out = co_await f.await(); }, asio::detached);
    // A context that has run out of work stays stopped, and run() would then return at once. The
    // restart lets a test call this helper repeatedly.
    ctx_.restart();
    ctx_.run();
    EXPECT_TRUE(out.has_value()) << "the await did not complete";
    // The fallback is reached only after the expectation above has already failed the test.
    return out.value_or(Status{});
  }

  std::vector<std::string> received_keys() {
    std::vector<std::string> keys;
    // The handler runs inside try_receive, so the loop body is empty and the loop ends when
    // nothing is buffered. The key is copied into a string because the sample dies with the
    // handler.
    while (channel_->try_receive([&](asio::error_code ec, Sample s) {
      EXPECT_FALSE(ec);
      keys.emplace_back(s.key_expr.as_str());
    })) {
    }
    return keys;
  }

  // Declared before the channel pointer, so it is destroyed after it; the channel uses this
  // context's executor.
  asio::io_context ctx_;
  std::shared_ptr<ReplyChannel> channel_;
};

TEST_F(ReplyTest, KeyExpressionCheckAndItsAnykeOverride) {
  struct Case {
    const char* query;
    const char* params;
    const char* reply;
    bool accepted;
  };
  // The flag lifts the key check unless its decoded value is exactly `false`, so `False` and an
  // empty value both set it. Names are decoded first, which makes `_any%6Be` the same flag, but
  // `_ANYKE` is another name. In the last row the flag is ignored and the reply passes because its
  // key matches anyway.
  const std::vector<Case> cases = {
      {"demo/**", "", "demo/a/b", true},
      {"demo/a", "", "demo/a", true},
      {"demo/a", "", "demo/b", false},
      {"demo/a", "_anyke", "demo/b", true},
      {"demo/a", "_anyke=", "demo/b", true},
      {"demo/a", "_anyke=true", "demo/b", true},
      {"demo/a", "_anyke=false", "demo/b", false},
      {"demo/a", "_anyke=False", "demo/b", true},
      {"demo/a", "x=1&_any%6Be", "demo/b", true},
      {"demo/a", "_ANYKE", "demo/b", false},
      // A duplicated flag is ignored, even when both copies would set it.
      {"demo/a", "_anyke&_anyke=false", "demo/b", false},
      {"demo/a", "_anyke&_anyke", "demo/b", false},
      {"demo/**", "_anyke&_anyke=false", "demo/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("query {} ?{} reply {}", c.query, c.params, c.reply));
    Query q = make_query(c.query, c.params);
    ReplyFuture f = q.reply(put_on(c.reply)).res_async();
    // Acceptance is settled as soon as res_async() returns, while even an accepted reply is not
    // sent before the await.
    EXPECT_EQ(f.is_failed(), !c.accepted);
    EXPECT_TRUE(received_keys().empty()) << "sent before the future was awaited";
    Status s = await_now(f);
    if (c.accepted) {
      EXPECT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(received_keys(), std::vector<std::string>{c.reply});
    } else {
      EXPECT_EQ(zerror_message(s), fmt::format(kNoIntersection, c.reply, c.query));
      EXPECT_TRUE(received_keys().empty());
    }
  }
}

TEST_F(ReplyTest, RefusalsLeaveTheChannelOpenForLaterReplies) {
  Query q = make_query("demo/a", "");
  // Building from a bare value instead of a sample makes an error reply, which is refused.
  ReplyFuture error_reply = ReplyBuilder(q, Value::from_bytes({'e'})).res_async();
  EXPECT_TRUE(error_reply.is_failed());
  EXPECT_EQ(zerror_message(await_now(error_reply)), "Replying errors is not yet supported!");

  ReplyFuture stray = q.reply(put_on("demo/b")).res_async();
  EXPECT_FALSE(await_now(stray).has_value());

  ReplyFuture good = q.reply(put_on("demo/a")).res_async();
  EXPECT_TRUE(await_now(good).has_value());
  // Finding just this key also proves that neither refused reply reached the channel.
  EXPECT_EQ(received_keys(), std::vector<std::string>{"demo/a"});
}

TEST_F(ReplyTest, TransformRunsBeforeTheKeyExpressionCheck) {
  auto rename_to = [](std::string ke) {
    // Captures the key by value because the transform is called long after rename_to has returned.
    return std::make_shared<const ReplyTransform>([ke](Sample s) {
      s.key_expr = *KeyExpr::try_from(ke);
      return s;
    });
  };
  Query rescued = make_query("demo/a", "", 8, rename_to("demo/a"));
  // `demo/b` would be refused for this query, but it is renamed to `demo/a` before the check, and
  // the renamed key is what arrives.
  ReplyFuture ok = rescued.reply(put_on("demo/b")).res_async();
  EXPECT_TRUE(await_now(ok).has_value());
  EXPECT_EQ(received_keys(), std::vector<std::string>{"demo/a"});

  Query spoiled = make_query("demo/a", "", 8, rename_to("demo/z"));
  ReplyFuture refused = spoiled.reply(put_on("demo/a")).res_async();
  // The reverse case: a matching key is renamed out of range, and the message names the new key,
  // not the one the caller passed.
  EXPECT_EQ(zerror_message(await_now(refused)), fmt::format(kNoIntersection, "demo/z", "demo/a"));
  EXPECT_TRUE(received_keys().empty());
}

TEST_F(ReplyTest, ClosedChannelFailsWithItsOwnText) {
  Query q = make_query("demo/**", "");
  channel_->close();
  ReplyFuture f = q.reply(put_on("demo/a")).res_async();
  // The key matches, so the future is not failed when built; the closed channel shows up only when
  // the send is tried.
  EXPECT_FALSE(f.is_failed());
  Status s = await_now(f);
  EXPECT_EQ(zerror_message(s), asio::error_code(asio::experimental::error::channel_closed).message());
  // The line above ties the text to asio's error, and this one pins the wording itself.
  EXPECT_EQ(zerror_message(s), "Channel closed");
}

TEST_F(ReplyTest, AwaitingAFutureAgainIsOverpolling) {
  Query q = make_query("demo/a", "");
  ReplyFuture refused = q.reply(put_on("demo/b")).res_async();
  EXPECT_EQ(zerror_message(await_now(refused)), fmt::format(kNoIntersection, "demo/b", "demo/a"));
  // A future gives its result once. Any further await reports overpolling, whether the first
  // outcome was a refusal or a successful send.
  EXPECT_EQ(zerror_message(await_now(refused)), "Overpolling of ReplyFuture detected");
  EXPECT_EQ(zerror_message(await_now(refused)), "Overpolling of ReplyFuture detected");

  ReplyFuture sent = q.reply(put_on("demo/a")).res_async();
  EXPECT_TRUE(await_now(sent).has_value());
  EXPECT_EQ(zerror_message(await_now(sent)), "Overpolling of ReplyFuture detected");
  // The second await must not send the sample again.
  EXPECT_EQ(received_keys().size(), 1u);
}

// poll() sends what fits at once; a reply it cannot send yet is still whole
// for the await that follows, which then gives the future's one result.
TEST_F(ReplyTest, PollSendsWhatFitsAndLeavesTheRestWholeForTheAwait) {
  // With room for a single sample, one unread reply is enough to block the next.
  Query q = make_query("demo/**", "", 1);
  ReplyFuture first = q.reply(put_on("demo/1")).res_async();
  std::optional<Status> now = first.poll();
  ASSERT_TRUE(now.has_value()) << "a channel with room takes the reply at once";
  EXPECT_TRUE(now->has_value());
  EXPECT_EQ(zerror_message(await_now(first)), "Overpolling of ReplyFuture detected");

  ReplyFuture second = q.reply(put_on("demo/2")).res_async();
  // An empty optional means no result yet, which differs from a failure: the future keeps its
  // sample and can be polled or awaited again.
  EXPECT_FALSE(second.poll().has_value()) << "the channel is full";
  EXPECT_FALSE(second.poll().has_value()) << "still full: nothing was used up";
  EXPECT_EQ(received_keys(), std::vector<std::string>{"demo/1"});
  EXPECT_TRUE(await_now(second).has_value());
  EXPECT_EQ(received_keys(), std::vector<std::string>{"demo/2"});

  ReplyFuture refused = q.reply(put_on("other/x")).res_async();
  std::optional<Status> refusal = refused.poll();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(zerror_message(*refusal), fmt::format(kNoIntersection, "other/x", "demo/**"));
  // A refusal delivered by poll() also uses up the future. The default status would read as
  // success, so an empty poll would fail this comparison.
  EXPECT_EQ(zerror_message(refused.poll().value_or(Status{})), "Overpolling of ReplyFuture detected");

  channel_->close();
  ReplyFuture late = q.reply(put_on("demo/3")).res_async();
  // Polling on a closed channel yields no result and leaves the future unused, so the await below
  // can still report the closure.
  EXPECT_FALSE(late.poll().has_value()) << "a closed channel's text comes from the await";
  EXPECT_EQ(zerror_message(await_now(late)), "Channel closed");
}

TEST_F(ReplyTest, FullChannelSuspendsTheSenderUntilTheHostMakesRoom) {
  Query q = make_query("demo/**", "", 1);
  ReplyFuture first = q.reply(put_on("demo/1")).res_async();
  ReplyFuture second = q.reply(put_on("demo/2")).res_async();
  int completed = 0;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await first.await()).has_value());
        ++completed;
        EXPECT_TRUE((co_await second.await()).has_value());
        ++completed;
      },
      asio::detached);
  // poll() runs whatever is ready and never blocks, unlike run(), which would wait here for a send
  // that cannot finish.
  ctx_.poll();
  // The second send waits for room, and the thread is free: poll returned.
  EXPECT_EQ(completed, 1);
  // The suspended send counts as outstanding work, so the context is not stopped and needs no
  // restart before the next poll.
  EXPECT_FALSE(ctx_.stopped());

  std::vector<std::string> got;
  // Taking one sample makes room for the waiting send; the poll after it resumes the coroutine.
  ASSERT_TRUE(channel_->try_receive([&](asio::error_code, Sample s) { got.emplace_back(s.key_expr.as_str()); }));
  ctx_.poll();
  EXPECT_EQ(completed, 2);
  for (auto& k : received_keys()) got.push_back(k);
  // `demo/2` arrives after `demo/1`, so waiting for room neither loses nor reorders the reply.
  EXPECT_EQ(got, (std::vector<std::string>{"demo/1", "demo/2"}));
}

TEST_F(ReplyTest, CancelThenCloseWakesASenderWaitingForRoom) {
  Query q = make_query("demo/**", "", 1);
  ReplyFuture first = q.reply(put_on("demo/1")).res_async();
  ReplyFuture second = q.reply(put_on("demo/2")).res_async();
  std::optional<Status> second_result;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await first.await()).has_value());
        second_result = co_await second.await();
      },
      asio::detached);
  ctx_.poll();
  ASSERT_FALSE(second_result.has_value());
  // cancel() ends the operations waiting at that moment, and close() makes later sends fail. The
  // two texts below tell the effects apart: the waiting sender sees the cancellation, the late one
  // the closure.
  channel_->cancel();
  channel_->close();
  ctx_.run();
  ASSERT_TRUE(second_result.has_value());
  EXPECT_EQ(zerror_message(*second_result), "Channel cancelled");
  ReplyFuture late = q.reply(put_on("demo/3")).res_async();
  EXPECT_EQ(zerror_message(await_now(late)), "Channel closed");
}

TEST_F(ReplyTest, ConcurrentRepliersThroughASmallChannelAllArrive) {
  constexpr int kReplies = 64;
  // Shared by copy with each replier's coroutine, which keeps the query alive for as long as any
  // of them runs.
  auto q = std::make_shared<const Query>(make_query("demo/**", "", 2));
  // Sends finished on other threads release work of the host's context; without
  // this it could count as idle, and stop, before the receiver starts.
  auto host_busy = asio::make_work_guard(ctx_);
  asio::thread_pool repliers(4);
  // Written from the pool's four threads, hence atomic. The coroutines hold it by reference, so
  // the pool must be joined before it goes out of scope.
  std::atomic<int> failures{0};
  for (int i = 0; i < kReplies; ++i) {
    asio::co_spawn(
        repliers,
        [q, i, &failures]() -> asio::awaitable<void> {
          // With 64 repliers and room for two samples, sends have to wait whenever the receiver
          // falls behind.
          ReplyFuture f = q->reply(put_on(fmt::format("demo/{}", i))).res_async();
          if (!(co_await f.await())) ++failures;
        },
        asio::detached);
  }
  // A set, so a reply delivered twice would not make up for a lost one: 64 entries mean 64
  // different keys. It is touched only by the thread that runs ctx_.
  std::set<std::string> keys;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kReplies; ++i) {
          Sample s = co_await channel_->async_receive(asio::use_awaitable);
          keys.emplace(s.key_expr.as_str());
        }
        // Dropping the guard after the last receive lets run_for() return as soon as the context
        // is idle, without using up the time limit.
        host_busy.reset();
      },
      asio::detached);
  // Only a guard against a hang; the checks below do not depend on timing.
  ctx_.run_for(std::chrono::seconds(60));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kReplies)) << "stopped " << ctx_.stopped();
  channel_->cancel();  // frees any sender still waiting, so a failure cannot hang the join
  repliers.join();
  // Read after the join, when no replier can still change it.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kReplies));
}

}  // namespace
}  // namespace kb
