/*
 * Turns one incoming sample into an S3 put or delete and reports the result as an insertion
 * outcome. The key expression is mapped to an object name first, then a read-only storage refuses
 * the sample, so neither kind of refusal sends a request. What passes runs as a task on the
 * storage's runtime, and a failure there comes back as an error naming the operation.
 */
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "src/backend/exception_guard.hpp"
#include "src/backend/storage.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

// Takes the client by shared pointer, so the spawned task's frame keeps it alive until the request
// ends.
asio::awaitable<Status> put_task(std::shared_ptr<const S3Client> client, std::string object_name,
                                 Sample sample) {
  co_return co_await client->put_object(std::move(object_name), std::move(sample));
}

asio::awaitable<Status> delete_task(std::shared_ptr<const S3Client> client,
                                    std::string object_name) {
  co_return co_await client->delete_object(std::move(object_name));
}

}  // namespace

host::Pending<host::InsertionOutcome> ingest_sample(SharedStorageState state, Sample sample) {
  // These references point into `state`, a by-value coroutine parameter, so they stay valid across
  // the suspension below.
  const auto& client = state->client;
  const auto& config = state->config;
  KB_DEBUG(kb::log::lib(), "'{}' called on client {}. Key: '{}'", sample.kind, *client,
           sample.key_expr);
  auto key = S3Key::from_key_expr(config->path_prefix, sample.key_expr);
  if (!key) co_return fail(std::move(key.error()));

  // Kept apart because the put moves `sample` away, while the error texts and the final outcome
  // still need the kind.
  const bool is_put = sample.kind == SampleKind::Put;
  if (config->read_only) {
    if (is_put) {
      KB_WARN(kb::log::lib(), "Received PUT for read-only DB on {} - ignored", *key);
    } else {
      KB_WARN(kb::log::lib(), "Received DELETE for read-only DB on {} - ignored", *key);
    }
    co_return plain_error("Received update for read-only DB");
  }

  std::string object_name = std::move(*key).into_object_name();
  // The request runs on the storage's runtime; this coroutine only waits.
  Status outcome;
  try {
    if (is_put) {
      outcome = co_await asio::co_spawn(
          state->runtime->get_executor(), put_task(client, std::move(object_name), std::move(sample)),
          asio::use_awaitable);
    } else {
      outcome = co_await asio::co_spawn(state->runtime->get_executor(),
                                        delete_task(client, std::move(object_name)),
                                        asio::use_awaitable);
    }
  } catch (...) {
    if (is_put) co_return fail(KB_ZERROR("Put operation failed: {}", current_exception_text()));
    co_return fail(KB_ZERROR("Delete operation failed: {}", current_exception_text()));
  }
  // An error the client returned arrives here; one thrown in the task is rethrown by the co_await
  // and caught above.
  if (!outcome) {
    if (is_put) co_return fail(KB_ZERROR("Put operation failed: {}", outcome.error().to_string()));
    co_return fail(KB_ZERROR("Delete operation failed: {}", outcome.error().to_string()));
  }
  co_return is_put ? host::InsertionOutcome::Inserted : host::InsertionOutcome::Deleted;
}

}  // namespace kb::backend
