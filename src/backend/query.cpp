#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "src/backend/exception_guard.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/scoped_listing.hpp"
#include "src/backend/spool/spool_overlay.hpp"
#include "src/backend/storage.hpp"
#include "src/backend/task_group.hpp"
#include "src/log/log.hpp"
#include "src/s3/error.hpp"

namespace kb::backend {
namespace {

// What a host's query is called in the error of one that throws.
constexpr const char* kQueryOperation = "Query";

// Shared by the listing and reading tasks of one wildcard query; the query
// goes with the last of them.
struct WildcardReads {
  WildcardReads(asio::any_io_executor ex, std::shared_ptr<const Bucket> b,
                std::shared_ptr<const Query> q, std::optional<std::string> p)
      : names(std::move(ex), kNamesBuffered), bucket(std::move(b)), query(std::move(q)),
        prefix(std::move(p)) {}
  // The matches on their way from the listing to the readers.
  ListedNames names;
  std::shared_ptr<const Bucket> bucket;
  std::shared_ptr<const Query> query;
  std::optional<std::string> prefix;
  // The spool's names, whose copies in the bucket are not replied.
  std::optional<spool::WildcardOverlay> spooled;
  // Written by the listing task alone, read once every task has ended.
  Status listed;
  // Matched objects that could not be read, and the first one's error.
  std::atomic<std::size_t> unreadable{0};
  std::mutex first_unreadable_mutex;
  std::optional<std::string> first_unreadable;

  void count_unreadable(const std::string& object_name, const std::string& why) {
    KB_WARN(kb::log::lib(), "Unable to retrieve matched object {:?} from storage: {}", object_name, why);
    ++unreadable;
    std::lock_guard lock(first_unreadable_mutex);
    if (!first_unreadable) first_unreadable = why;
  }
};

// An object deleted since the listing showed it is no longer part of the answer.
bool vanished_since_listing(const Error& error) {
  const s3::OperationError* e = error.as<s3::OperationError>();
  return e != nullptr && e->kind == s3::ErrorKind::Service &&
         (e->code == "NoSuchKey" || (e->code.empty() && e->http_status == 404));
}

Status reply_outcome(Status sent) {
  if (!sent) return fail(KB_ZERROR("{}", sent.error().to_string()));
  return Status{};
}

asio::awaitable<Status> send_reply(const Query& query, Sample sample) {
  ReplyFuture reply = query.reply(std::move(sample)).res_async();
  co_return reply_outcome(co_await reply.await());
}

// Fails only when the reply cannot be sent; a read that fails is counted in `reads`.
asio::awaitable<Status> read_one(WildcardReads& reads, const ListedName& name) {
  Result<Value> value = co_await reads.bucket->get_value(name.object_name);
  if (!value && vanished_since_listing(value.error())) {
    KB_DEBUG(kb::log::lib(), "Unable to retrieve object from storage: {}", value.error().debug_string());
    co_return Status{};
  }
  if (!value) {
    reads.count_unreadable(name.object_name, value.error().to_string());
    co_return Status{};
  }
  ReplyFuture reply =
      reads.query->reply(Sample{name.key_expr, std::move(*value), SampleKind::Put, std::nullopt}).res_async();
  // A reply the channel takes at once needs no frame of send_reply.
  std::optional<Status> sent = reply.poll();
  if (!sent) sent = co_await reply.await();
  co_return reply_outcome(std::move(*sent));
}

// Reads the next listed name until the end mark, so at most as many objects
// as there are readers are read at once.
asio::awaitable<void> reader(std::shared_ptr<WildcardReads> reads) {
  for (;;) {
    std::optional<ListedName> name = co_await reads->names.receive();
    if (!name) break;
    // The spool's copy is the answer (reply_spooled), not the bucket's.
    if (reads->spooled && reads->spooled->hides(name->object_name)) continue;
    try {
      // A reply the host no longer takes changes nothing in the query's result.
      (void)co_await read_one(*reads, *name);
    } catch (...) {
      try {
        reads->count_unreadable(name->object_name, current_exception_text());
      } catch (...) {
        ++reads->unreadable;  // no memory to say more: it is still counted
      }
    }
  }
}

// Holds the query's reads until the listing has marked the end for every reader.
asio::awaitable<void> list_matches(std::shared_ptr<WildcardReads> reads, KeyExpr ke, std::size_t readers) {
  co_await list_then_end(*reads->bucket, std::move(ke), reads->prefix, reads->names, readers, reads->listed);
}

// The GetObject's failure as the get's error.
Error get_failed(Error error, const std::string& object_name) {
  if (s3::is_cut_body(error)) {
    return KB_ZERROR("Get operation failed. Couldn't process retrieved contents: {}", error.to_string());
  }
  return KB_ZERROR("Get operation failed for key '{}': {}", object_name, error.to_string());
}

// True when the spool answered `object_name`, the bucket not needed.
asio::awaitable<Result<bool>> spooled_single_key(spool::Spool& spool, const Query& query,
                                                 const std::string& object_name) {
  auto spooled = co_await spool::look_up(spool, object_name);
  if (!spooled) {
    co_return fail(KB_ZERROR("Get operation failed for key '{}': {}", object_name,
                             spooled.error().to_string()));
  }
  if (!*spooled) co_return false;
  if (std::holds_alternative<spool::SpooledDelete>(**spooled)) {
    co_return fail(KB_ZERROR("Get operation failed for key '{}': it is deleted (the delete waits in "
                             "the spool for its upload)",
                             object_name));
  }
  Sample reply{query.key_expr, std::get<Value>(std::move(**spooled)), SampleKind::Put, std::nullopt};
  Status sent = co_await send_reply(query, std::move(reply));
  KB_CO_TRY(sent);
  co_return true;
}

// Replies the spooled puts that answer the query, before the listing starts;
// one uploaded and removed meanwhile is read from the bucket.
asio::awaitable<void> reply_spooled(const SharedStorageState& state, WildcardReads& reads) {
  for (const auto& match : reads.spooled->puts()) {
    auto op = co_await state->spool->read(match.seq);
    if (op && *op) {
      Sample reply{match.key_expr, spool::spooled_value(std::move(**op)), SampleKind::Put, std::nullopt};
      if (!co_await send_reply(*reads.query, std::move(reply))) co_return;
    } else {
      ListedName name(match.object_name, match.key_expr);
      (void)co_await read_one(reads, std::move(name));
    }
  }
}

// Its own guard, as guarded's: a frame of guarded around it would be CPU
// that each single-key get spends.
host::Pending<void> answer_single_key(SharedStorageState state, Query query,
                                      std::optional<std::string> prefix) {
  try {
    auto key = ObjectKey::from_key_expr(std::move(prefix), query.key_expr);
    KB_CO_TRY(key);
    std::string object_name = std::move(*key).into_object_name();
    if (state->spool) {
      auto spooled = co_await spooled_single_key(*state->spool, query, object_name);
      if (!spooled || *spooled) co_return spooled ? Status{} : fail(std::move(spooled).error());
    }
    // Awaited here, not in tasks of its own, for the same reason. An
    // exception of the request is the get's error.
    Result<Value> value;
    try {
      value = co_await state->bucket->get_value(object_name);
    } catch (...) {
      value = plain_error(current_exception_text());
    }
    if (!value) co_return fail(get_failed(std::move(value).error(), object_name));
    ReplyFuture reply =
        query.reply(Sample{query.key_expr, std::move(*value), SampleKind::Put, std::nullopt}).res_async();
    // A reply the channel takes at once needs no frame of send_reply.
    std::optional<Status> sent = reply.poll();
    if (!sent) sent = co_await reply.await();
    co_return reply_outcome(std::move(*sent));
  } catch (...) {
    co_return fail(error_from_current_exception(kQueryOperation));
  }
}

host::Pending<void> answer_wildcard(SharedStorageState state, Query query,
                                    std::optional<std::string> prefix) {
  KeyExpr ke = query.key_expr;
  auto executor = state->runtime->get_executor();
  auto reads = std::make_shared<WildcardReads>(executor, state->bucket,
                                               std::make_shared<const Query>(std::move(query)),
                                               std::move(prefix));
  if (state->spool) {
    reads->spooled = spool::WildcardOverlay::take(*state->spool, reads->prefix, ke.as_keyexpr());
    co_await reply_spooled(state, *reads);
  }
  // Reading starts with the first listed match, while later pages are fetched.
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(list_matches(reads, std::move(ke), kMaxReadsInFlight));
  for (std::size_t i = 0; i < kMaxReadsInFlight; ++i) tasks.push_back(reader(reads));
  // Every reader ends before the query does, so no reply follows its end.
  co_await run_all(executor, std::move(tasks));
  const std::size_t unreadable = reads->unreadable.load();
  if (!reads->listed) {
    if (unreadable == 0) {
      co_return fail(KB_ZERROR("Get operation failed: {}", reads->listed.error().to_string()));
    }
    co_return fail(KB_ZERROR("Get operation failed: {} (and {} matched object(s) could not be read)",
                             reads->listed.error().to_string(), unreadable));
  }
  if (unreadable > 0) {
    co_return fail(KB_ZERROR("Get operation failed: {} matched object(s) of bucket '{}' could not be read; "
                             "the first: {}",
                             unreadable, *reads->bucket, reads->first_unreadable.value_or("out of memory")));
  }
  co_return Status{};
}

}  // namespace

// Not a coroutine itself: the frame of the answer is the one it hands on.
// A single-key answer guards itself; a wildcard one, with its many
// frames, goes in guarded's.
host::Pending<void> answer_query(SharedStorageState state, Query query) {
  KB_DEBUG(kb::log::lib(), "Query operation received for '{}' on bucket '{}'.", query.key_expr,
           *state->bucket);
  std::optional<std::string> prefix = state->config->path_prefix;
  if (query.key_expr.as_keyexpr().is_wild()) {
    return guarded(answer_wildcard(std::move(state), std::move(query), std::move(prefix)),
                   kQueryOperation);
  }
  return answer_single_key(std::move(state), std::move(query), std::move(prefix));
}

}  // namespace kb::backend
