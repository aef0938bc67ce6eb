/*
 * Builds the handle on one bucket and runs its requests as coroutines over the shared wire client.
 * The `create` overloads lead to the last one, which makes that client. Setting up the bucket goes
 * through one coroutine that sorts the store's answer into created, reused, store away or an
 * error; it is either awaited on the caller's executor or run to its end on a temporary thread
 * pool. The requests on objects pass the client's failures on, and only the read that returns key
 * and value together rewords them.
 */
#include "src/backend/bucket.hpp"

#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include "model/zslice.hpp"
#include "src/backend/background_executor.hpp"
#include "src/backend/encoding_header.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/log/log.hpp"
#include "src/s3/error.hpp"
#include "src/s3/error_codes.hpp"
#include "src/s3/listing_pages.hpp"
#include "src/s3/retry_policy.hpp"

namespace kb::backend {

Result<Bucket> Bucket::create(s3::Credentials credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::optional<TlsConfig> tls_config) {
  // Wraps the plain keys in a fixed provider, the form in which the overloads below take
  // credentials.
  return create(s3::CredentialsProvider::fixed(std::move(credentials)), std::move(name), std::move(region),
                std::move(endpoint), std::move(tls_config));
}

Result<Bucket> Bucket::create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::optional<TlsConfig> tls_config) {
  // This handle gets a transport of its own; handles that are to share one call the overload below
  // directly. Without a TLS configuration the transport is given a null pointer.
  auto transport = s3::Transport::create({}, tls_config ? tls_config->settings() : nullptr);
  KB_TRY(transport);
  return create(std::move(credentials), std::move(name), std::move(region), std::move(endpoint),
                std::move(*transport));
}

Result<Bucket> Bucket::create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::shared_ptr<s3::Transport> transport, s3::ClientSettings settings) {
  // The client is given an empty string for an absent region, while the handle returned at the end
  // keeps the optional as configured.
  std::string signing_region;
  if (region) {
    signing_region = *region;
  } else {
    KB_DEBUG(kb::log::client(), "Region not specified. Setting empty region...");
  }
  if (!endpoint) {
    KB_DEBUG(kb::log::client(), "Endpoint not specified.");
  }
  // Replaces any flag the caller put in `settings`; it is null when the shared flag could not be
  // made.
  settings.abandon = BackgroundExecutor::process_abandon_flag();  // a teardown at exit retries nothing
  auto wire = s3::Client::create(std::move(transport), std::move(credentials), std::move(signing_region),
                                 std::move(endpoint), std::move(settings));
  KB_TRY(wire);
  return Bucket{std::move(*wire), std::move(name), std::move(region)};
}

namespace {

// AWS refuses an explicit us-east-1 constraint: that region is the default.
std::optional<std::string> location_constraint(const std::optional<std::string>& region) {
  // For example, "eu-west-1" is passed on, while an absent region, "" and "us-east-1" all give no
  // constraint.
  if (!region || region->empty() || *region == "us-east-1") return std::nullopt;
  return *region;
}

// A failure that waiting mends is no error to a caller that can wait. A
// function of its own: g++ 12 corrupts a ZError local that the coroutine
// below moves into its co_return.
Result<BucketSetup> failed_setup(ZError failed, bool store_away) {
  if (store_away) return BucketStoreAway{failed.display()};
  return fail(std::move(failed));
}

// Takes its arguments by value, so the suspended coroutine holds its own share of the client and
// its own strings whatever becomes of the caller's.
asio::awaitable<Result<BucketSetup>> create_or_reuse(std::shared_ptr<s3::Client> wire, std::string bucket,
                                                     std::optional<std::string> constraint,
                                                     bool reuse_bucket, bool can_wait_for_store) {
  // `bucket` is passed without a move, as the error texts below still need it.
  auto answer = co_await wire->create_bucket(bucket, std::move(constraint));
  if (answer) co_return BucketCreated{};
  // Null when the failure is of another type. The pointer refers to the error held by `answer`,
  // which must stay in place until its last use below.
  const s3::OperationError* error = answer.error().template as<s3::OperationError>();
  // Decided on the typed error: the texts below keep only its words.
  const bool store_away = can_wait_for_store && error != nullptr && s3::waiting_helps(*error);
  // Without a typed error, or with one that has no `raw`, the general text is used and reuse is
  // not considered. A typed error can still count as store away here.
  if (error == nullptr || error->raw == nullptr) {
    co_return failed_setup(KB_ZERROR("Couldn't create or associate bucket '{}': {}.", bucket,
                                     answer.error().to_string()),
                           store_away);
  }
  // A code that is not in the table leaves `known` empty and falls through to the failure. A
  // bucket already owned counts as success only with `reuse_bucket`; otherwise the same answer is
  // reported as a failure.
  const auto known = s3::lookup_error_code(error->code);
  if (reuse_bucket && known && known->category == s3::ErrorCategory::AlreadyOwned) co_return BucketReused{};
  co_return failed_setup(KB_ZERROR("Couldn't associate bucket '{}': {}", bucket, error->raw->render_line()),
                         store_away);
}

// The body becomes the value's one slice: no byte is copied.
Value stored_value(s3::GetObjectOutput response) {
  // Taken before the body is moved into its block, after which its size could no longer be relied
  // on.
  const std::size_t size = response.body.size();
  Value value{ZBuf(), Encoding(KnownEncoding::ApplicationOctetStream)};
  value.payload.add_zslice(ZSlice(std::move(response.body).into_block(), 0, size));
  if (response.content_encoding) {
    value = std::move(value).with_encoding(Encoding::parse(std::move(*response.content_encoding)));
  }
  return value;
}

}  // namespace

// Not a coroutine itself: it hands copies of the members to one, so the awaitable does not refer
// to this Bucket and may outlive it. The coroutines further down read `name` and `wire` through
// `this`, so for them the Bucket must live until they finish.
asio::awaitable<Result<BucketSetup>> Bucket::set_up_bucket(bool reuse_bucket, bool can_wait_for_store) const {
  return create_or_reuse(wire, name, location_constraint(region), reuse_bucket, can_wait_for_store);
}

// Leaves `can_wait_for_store` at false, so the outcome is created, reused or an error, never
// BucketStoreAway.
Result<BucketSetup> Bucket::create_bucket(bool reuse_bucket) const {
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    return KB_FAIL("Failed building the Runtime");
  }
  // A promise of our own rather than asio::use_future, which completes through
  // Asio's system executor and so leaves twice as many threads as cores
  // idling in the host's process for good.
  std::promise<Result<BucketSetup>> promise;
  std::future<Result<BucketSetup>> outcome = promise.get_future();
  // The handler runs on a pool thread and settles the promise once, by exception or by value,
  // which wakes the `get()` below.
  asio::co_spawn(*runtime, set_up_bucket(reuse_bucket),
                 [&promise](std::exception_ptr e, Result<BucketSetup> r) {
                   if (e) {
                     promise.set_exception(e);
                   } else {
                     promise.set_value(std::move(r));
                   }
                 });
  // `get()` rethrows an exception that ended the coroutine. Turning it into an error here gives
  // the caller a Result either way and lets the join below be reached.
  Result<BucketSetup> result = [&]() -> Result<BucketSetup> {
    try {
      return outcome.get();
    } catch (...) {
      return KB_FAIL("Couldn't create or associate bucket '{}': {}.", name, current_exception_text());
    }
  }();
  // The result can arrive while the handler is still inside `set_value` on a pool thread. Joining
  // first ensures that thread is done with the promise before the promise is destroyed.
  runtime->join();
  return result;
}

asio::awaitable<Status> Bucket::put_object(std::string object_name, Sample sample) const {
  std::string encoding = sample.value.encoding.to_string();
  // Checked before the payload is moved and the client is called, so a refused encoding sends
  // nothing.
  Status storable = check_encoding_header(encoding);
  KB_CO_TRY(storable);
  // An empty encoding text is passed as no encoding at all rather than as an empty one.
  s3::PutObjectInput input(name, std::move(object_name), std::move(sample.value.payload),
                           "application/octet-stream",
                           encoding.empty() ? std::nullopt
                                            : std::optional<std::string>(std::move(encoding)));
  auto answer = co_await wire->put_object(std::move(input));
  KB_CO_TRY(answer);
  co_return Status{};
}

asio::awaitable<Status> Bucket::delete_object(std::string object_name) const {
  auto answer = co_await wire->delete_object(name, std::move(object_name));
  KB_CO_TRY(answer);
  co_return Status{};
}

asio::awaitable<Result<Value>> Bucket::get_value(std::string object_name) const {
  auto response = co_await wire->get_object(name, std::move(object_name));
  if (!response) co_return fail(std::move(response).error());
  co_return stored_value(std::move(*response));
}

asio::awaitable<Result<std::vector<s3::ListedObject>>> Bucket::list_objects_in_bucket() const {
  std::vector<s3::ListedObject> objects;
  s3::ListingPages pages(wire, name);
  for (;;) {
    // Each round fetches one page, and an empty one marks the end. A failure on a later page drops
    // the objects gathered so far: the caller gets the whole listing or an error.
    auto page = co_await pages.next();
    KB_CO_TRY(page);
    if (!*page) break;
    for (auto& object : (*page)->contents) objects.push_back(std::move(object));
  }
  co_return objects;
}

asio::awaitable<Result<S3Value>> Bucket::get_value_from_storage(ObjectKey key) const {
  // The key's text is copied for the request because `key` itself is moved into the result
  // afterwards.
  auto value = co_await get_value(key.key);
  // Makes a new error that keeps the client's failure only as text; a caller that needs the typed
  // error has to use `get_value`.
  if (!value) co_return fail(KB_ZERROR("Get operation failed: {}", value.error().to_string()));
  co_return S3Value{std::move(key), std::move(*value)};
}

}  // namespace kb::backend
