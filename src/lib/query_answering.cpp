/*
 * Answers queries from the objects of a bucket. answer_query sends a plain key expression to
 * answer_single_key, which fetches one object and replies, and a wild one to answer_wildcard,
 * which lists the matching objects and lets a bounded set of readers fetch and reply to them.
 * Object-store requests run on the storage's runtime, while the answering coroutine waits on its
 * own executor. A failed fetch fails a single-key query, but a wildcard query just goes without
 * that object.
 */
#include <algorithm>
#include <atomic>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/lib/s3_storage.hpp"
#include "src/log/log.hpp"

namespace kb::s3 {
namespace {

// Shared by the reading tasks of one wildcard query; the query goes with the
// last of them.
struct WildcardReads {
  // Filled before the first reader starts; after that each element is touched only by the reader
  // that claimed its index.
  std::vector<ListedObject> objects;
  std::atomic<std::size_t> next{0};
  std::shared_ptr<const S3Client> client;
  std::shared_ptr<const Query> query;
  std::optional<std::string> prefix;
};

using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// The reply is taken by value and moved on, but the query is only referred to, so the caller must
// keep it alive until the reply is sent.
asio::awaitable<Status> send_reply(const Query& query, Sample sample) {
  ReplyFuture reply = query.reply(std::move(sample)).res_async();
  Status sent = co_await reply.await();
  if (!sent) co_return fail(KB_ZERROR("{}", sent.error().to_string()));
  co_return Status{};
}

asio::awaitable<Status> reply_query(const Query& query, S3Value value) {
  auto ke = std::move(value.key).into_key_expr();
  if (!ke) co_return fail(std::move(ke.error()));
  // Named first: g++ 12 mangles aggregate temporaries passed to a coroutine in co_await.
  Sample reply{std::move(*ke), std::move(value.value), SampleKind::Put, std::nullopt};
  co_return co_await send_reply(query, std::move(reply));
}

asio::awaitable<Status> read_one(const WildcardReads& reads, ListedObject object) {
  if (!object.key) {
    co_return fail(KB_ZERROR("Could not get key for object {}", object.debug_string()));
  }
  S3Key key = S3Key::for_listed_object(reads.prefix, *object.key);
  auto value = co_await reads.client->get_value_from_storage(std::move(key));
  // An object may have been deleted since it was listed, so a failed read is logged and counts as
  // done.
  if (!value) {
    KB_DEBUG(kb::log::lib(), "Unable to retrieve object from storage: {}", value.error().debug_string());
    co_return Status{};
  }
  co_return co_await reply_query(*reads.query, std::move(*value));
}

// Takes the next unread object in listing order until none is left, so at
// most as many objects as there are readers are read at once.
asio::awaitable<void> reader(std::shared_ptr<WildcardReads> reads) {
  for (;;) {
    // Gives each index to one reader. With 2 objects and 2 readers, indexes 0 and 1 are read, and
    // 2 and 3 end the loops; the counter running past the size is expected.
    const std::size_t i = reads->next.fetch_add(1);
    if (i >= reads->objects.size()) break;
    try {
      // Outcomes are discarded: one object must not change the query's result.
      (void)co_await read_one(*reads, std::move(reads->objects[i]));
    } catch (const std::exception&) {
    }
  }
}

// The member coroutine it awaits holds just a plain pointer to the client; the shared pointer in
// this frame keeps the client alive until the listing ends.
asio::awaitable<Result<std::vector<ListedObject>>> listing_task(
    std::shared_ptr<const S3Client> client, KeyExpr ke, std::optional<std::string> prefix) {
  co_return co_await client->get_intersecting_objects(std::move(ke), std::move(prefix));
}

// Keeps the client alive for the length of the fetch, as listing_task does for a listing.
asio::awaitable<Result<GetObjectOutput>> get_object_task(std::shared_ptr<const S3Client> client,
                                                         std::string object_name) {
  co_return co_await client->get_object(std::move(object_name));
}


host::Pending<Value> get_stored_value(SharedStorageState state, std::string object_name) {
  // Declared outside the try block so that the answer outlives it; the placeholder error is
  // replaced once the fetch returns.
  Result<GetObjectOutput> response = fail(KB_ZERROR("no response"));
  try {
    // The name is copied into the task because the error texts below still need it.
    response = co_await asio::co_spawn(state->runtime->get_executor(),
                                       get_object_task(state->client, object_name), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(KB_ZERROR("Get operation failed for key '{}': {}", object_name, e.what()));
  }
  if (!response) {
    co_return fail(KB_ZERROR("Get operation failed for key '{}': {}", object_name,
                             response.error().to_string()));
  }
  auto value = extract_value_from_response(std::move(*response));
  if (!value) {
    co_return fail(KB_ZERROR("Get operation failed. Couldn't process retrieved contents: {}",
                             value.error().to_string()));
  }
  co_return std::move(*value);
}

// The query's key expression is used twice, to find the object and as the key of the reply, so it
// is copied rather than moved.
host::Pending<void> answer_single_key(SharedStorageState state, Query query,
                                      std::optional<std::string> prefix) {
  auto key = S3Key::from_key_expr(std::move(prefix), query.key_expr);
  if (!key) co_return fail(std::move(key.error()));
  auto value = co_await get_stored_value(state, std::move(*key).into_object_name());
  if (!value) co_return fail(std::move(value.error()));
  Sample reply{query.key_expr, std::move(*value), SampleKind::Put, std::nullopt};
  co_return co_await send_reply(query, std::move(reply));
}

host::Pending<void> answer_wildcard(SharedStorageState state, Query query,
                                    std::optional<std::string> prefix) {
  auto reads = std::make_shared<WildcardReads>();
  reads->client = state->client;
  reads->prefix = prefix;
  // Copied before the query is moved into shared ownership on the next step; the listing needs it
  // on its own.
  KeyExpr ke = query.key_expr;
  reads->query = std::make_shared<const Query>(std::move(query));

  Result<std::vector<ListedObject>> listed = fail(KB_ZERROR("no listing"));
  try {
    listed = co_await asio::co_spawn(state->runtime->get_executor(),
                                     listing_task(state->client, std::move(ke), std::move(prefix)),
                                     asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(KB_ZERROR("Get operation failed: {}", e.what()));
  }
  // Unlike a failed read, a failed listing fails the whole query, since nothing is known of what
  // matches.
  if (!listed) co_return fail(KB_ZERROR("Get operation failed: {}", listed.error().to_string()));
  reads->objects = std::move(*listed);

  // With 100 matches and a limit of 64, 64 readers start and take the other 36 as they become
  // free. No match is a success without a reply.
  const std::size_t readers = std::min(kMaxReadsInFlight, reads->objects.size());
  if (readers == 0) co_return Status{};
  // Has room for one message per reader, so the try_send of a reader that ends before anyone waits
  // still finds a place.
  auto done = std::make_shared<DoneChannel>(co_await asio::this_coro::executor, readers);
  for (std::size_t i = 0; i < readers; ++i) {
    asio::co_spawn(state->runtime->get_executor(), reader(reads),
                   [done](std::exception_ptr) { done->try_send(asio::error_code{}, 0); });
  }
  // From here the readers alone hold the shared state, so the query is not kept until this
  // coroutine's frame goes.
  reads.reset();
  // Every reader ends before the query does, so no reply follows its end.
  for (std::size_t i = 0; i < readers; ++i) {
    // Which reader ended does not matter; one message is taken for each that was started.
    co_await done->async_receive(asio::use_awaitable);
  }
  co_return Status{};
}

}  // namespace

// Takes the storage's state by shared ownership, so its client and runtime stay reachable while
// the answer is under way.
host::Pending<void> answer_query(SharedStorageState state, Query query) {
  KB_DEBUG(kb::log::lib(), "Query operation received for '{}' on bucket '{}'.", query.key_expr,
           *state->client);
  std::optional<std::string> prefix = state->config->path_prefix;
  if (query.key_expr.as_keyexpr().is_wild()) {
    co_return co_await answer_wildcard(state, std::move(query), std::move(prefix));
  }
  co_return co_await answer_single_key(state, std::move(query), std::move(prefix));
}

}  // namespace kb::s3
