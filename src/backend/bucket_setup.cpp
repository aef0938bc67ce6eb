/*
 * Creates a bucket, or accepts one already owned, and blocks the caller until the outcome is
 * known. The member function starts a coroutine on a temporary thread pool, whose result comes
 * back through a promise and its future. The pool is joined before that result is returned.
 */
#include <exception>
#include <future>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include "src/backend/bucket.hpp"
#include "src/s3/error.hpp"

namespace kb::backend {
namespace {

// AWS refuses an explicit us-east-1 constraint: that region is the default.
std::optional<std::string> location_constraint(const std::optional<std::string>& region) {
  // "eu-central-1" is passed on as it is; an absent region, "" and "us-east-1" give no constraint.
  if (!region || region->empty() || *region == "us-east-1") return std::nullopt;
  return *region;
}

asio::awaitable<Result<BucketSetup>> create_or_reuse(std::shared_ptr<s3::Client> client,
                                                     std::string bucket,
                                                     std::optional<std::string> constraint,
                                                     bool reuse_bucket) {
  auto answer = co_await client->create_bucket(bucket, std::move(constraint));
  if (answer) co_return BucketCreated{};
  // Null for a failure of another type, which then takes the general text below, as does an error
  // without `raw`.
  const s3::S3Error* error = answer.error().template as<s3::S3Error>();
  if (error == nullptr || error->raw == nullptr) {
    co_return fail(KB_ZERROR("Couldn't create or associate bucket '{}': {}.", bucket,
                             answer.error().to_string()));
  }
  // Only this code together with `reuse_bucket` turns a failed creation into a success; without
  // the flag it is reported like other errors.
  if (reuse_bucket && error->code == "BucketAlreadyOwnedByYou") co_return BucketReused{};
  co_return fail(KB_ZERROR("Couldn't associate bucket '{}': {}", bucket, error->raw->render()));
}

}  // namespace

Result<BucketSetup> S3Client::create_bucket(bool reuse_bucket) const {
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error&) {
    return KB_FAIL("Failed building the Runtime");
  }
  // A promise of our own rather than asio::use_future, which completes through
  // Asio's system executor and so leaves twice as many threads as cores
  // idling in the host's process for good.
  std::promise<Result<BucketSetup>> promise;
  std::future<Result<BucketSetup>> outcome = promise.get_future();
  // The coroutine gets its own copies of its arguments, but the handler refers to the local
  // promise, which must therefore outlive it.
  asio::co_spawn(*runtime, create_or_reuse(client, bucket, location_constraint(region), reuse_bucket),
                 [&promise](std::exception_ptr e, Result<BucketSetup> r) {
                   if (e) {
                     promise.set_exception(e);
                   } else {
                     promise.set_value(std::move(r));
                   }
                 });
  Result<BucketSetup> result = [&]() -> Result<BucketSetup> {
    try {
      return outcome.get();
    } catch (const std::exception& e) {
      return KB_FAIL("Couldn't create or associate bucket '{}': {}.", bucket, e.what());
    }
  }();
  // `get()` can return while the handler is still leaving `set_value`, so the pool's threads are
  // waited for before the promise goes out of scope.
  runtime->join();
  return result;
}

}  // namespace kb::backend
