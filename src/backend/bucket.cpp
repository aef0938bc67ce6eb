#include "src/backend/bucket.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "model/zslice.hpp"
#include "src/backend/background_executor.hpp"
#include "src/backend/encoding_header.hpp"
#include "src/backend/task_group.hpp"
#include "src/log/log.hpp"
#include "src/s3/error.hpp"
#include "src/s3/error_codes.hpp"
#include "src/s3/listing_pages.hpp"
#include "src/s3/retry_policy.hpp"

namespace kb::backend {

Result<Bucket> Bucket::create(s3::Credentials credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::optional<TlsConfig> tls_config) {
  return create(s3::CredentialsProvider::fixed(std::move(credentials)), std::move(name), std::move(region),
                std::move(endpoint), std::move(tls_config));
}

Result<Bucket> Bucket::create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::optional<TlsConfig> tls_config) {
  auto transport = s3::Transport::create({}, tls_config ? tls_config->settings() : nullptr);
  KB_TRY(transport);
  return create(std::move(credentials), std::move(name), std::move(region), std::move(endpoint),
                std::move(*transport));
}

Result<Bucket> Bucket::create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                              std::optional<std::string> region, std::optional<std::string> endpoint,
                              std::shared_ptr<s3::Transport> transport, s3::ClientSettings settings) {
  std::string signing_region;
  if (region) {
    signing_region = *region;
  } else {
    KB_DEBUG(kb::log::client(), "Region not specified. Setting empty region...");
  }
  if (!endpoint) {
    KB_DEBUG(kb::log::client(), "Endpoint not specified.");
  }
  settings.abandon = BackgroundExecutor::process_abandon_flag();  // a teardown at exit retries nothing
  auto wire = s3::Client::create(std::move(transport), std::move(credentials), std::move(signing_region),
                                 std::move(endpoint), std::move(settings));
  KB_TRY(wire);
  return Bucket{std::move(*wire), std::move(name), std::move(region)};
}

namespace {

// AWS refuses an explicit us-east-1 constraint: that region is the default.
std::optional<std::string> location_constraint(const std::optional<std::string>& region) {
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

asio::awaitable<Result<BucketSetup>> create_or_reuse(std::shared_ptr<s3::Client> wire, std::string bucket,
                                                     std::optional<std::string> constraint,
                                                     bool reuse_bucket, bool can_wait_for_store) {
  auto answer = co_await wire->create_bucket(bucket, std::move(constraint));
  if (answer) co_return BucketCreated{};
  const s3::S3Error* error = answer.error().template as<s3::S3Error>();
  // Decided on the typed error: the texts below keep only its words.
  const bool store_away = can_wait_for_store && error != nullptr && s3::waiting_helps(*error);
  if (error == nullptr || error->raw == nullptr) {
    co_return failed_setup(KB_ZERROR("Couldn't create or associate bucket '{}': {}.", bucket,
                                     answer.error().to_string()),
                           store_away);
  }
  const auto known = s3::lookup_error_code(error->code);
  if (reuse_bucket && known && known->category == s3::ErrorCategory::AlreadyOwned) co_return BucketReused{};
  co_return failed_setup(KB_ZERROR("Couldn't associate bucket '{}': {}", bucket, error->raw->render_line()),
                         store_away);
}

}  // namespace

asio::awaitable<Result<BucketSetup>> Bucket::set_up_bucket(bool reuse_bucket, bool can_wait_for_store) const {
  return create_or_reuse(wire, name, location_constraint(region), reuse_bucket, can_wait_for_store);
}

Result<BucketSetup> Bucket::create_bucket(bool reuse_bucket) const {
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
  asio::co_spawn(*runtime, set_up_bucket(reuse_bucket),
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
      return KB_FAIL("Couldn't create or associate bucket '{}': {}.", name, e.what());
    }
  }();
  runtime->join();
  return result;
}

asio::awaitable<Status> Bucket::put_object(std::string object_name, Sample sample) const {
  std::string encoding = sample.value.encoding.to_string();
  Status storable = check_encoding_header(encoding);
  KB_CO_TRY(storable);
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

asio::awaitable<Result<s3::GetObjectOutput>> Bucket::get_object(std::string object_name) const {
  co_return co_await wire->get_object(name, std::move(object_name));
}

asio::awaitable<Result<std::vector<s3::ListedObject>>> Bucket::list_objects_in_bucket() const {
  std::vector<s3::ListedObject> objects;
  s3::ListingPages pages(wire, name);
  for (;;) {
    auto page = co_await pages.next();
    KB_CO_TRY(page);
    if (!*page) break;
    for (auto& object : (*page)->contents) objects.push_back(std::move(object));
  }
  co_return objects;
}

namespace {

// Listings of one query's prefixes at once: most are of the few places a
// wild name can sort and hold nothing, so their round trips overlap.
constexpr std::size_t kListingsInFlight = 32;

// Matches on their way from the listings to the one task that hands them to
// the sink; nothing marks a listing's end.
using MatchChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<ListedMatch>)>;

struct ScopedListing {
  ScopedListing(asio::any_io_executor ex, const Bucket& b, KeyExpr k, std::optional<std::string> p)
      : matches(std::move(ex), kListingsInFlight), bucket(b), ke(std::move(k)),
        path_prefix(std::move(p)), prefixes(listing_prefixes(path_prefix, ke.as_keyexpr())),
        outcomes(std::min(prefixes.size(), kListingsInFlight)) {}
  MatchChannel matches;
  const Bucket& bucket;
  KeyExpr ke;
  std::optional<std::string> path_prefix;
  std::vector<std::string> prefixes;
  std::atomic<std::size_t> next_prefix{0};
  std::atomic<bool> stop{false};
  // A name may sort under several prefixes, and a server may list it again:
  // it answers the query once.
  std::shared_ptr<s3::SeenNames> seen = std::make_shared<s3::SeenNames>();
  std::vector<Status> outcomes;  // one per listing task, each writes its own
  Status sunk;
};

asio::awaitable<Status> list_prefix(ScopedListing& l, std::string prefix) {
  s3::ListingPages pages(l.bucket.wire, l.bucket.name, std::move(prefix), l.seen);
  while (!l.stop.load()) {
    auto page = co_await pages.next();
    KB_CO_TRY(page);
    if (!*page) break;
    for (auto& object : (*page)->contents) {
      // One foreign object must not make every query of the bucket fail.
      if (!object.key) {
        KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
        continue;
      }
      auto ke = listed_key_expr(l.path_prefix, l.ke.as_keyexpr(), *object.key);
      if (!ke) {
        KB_DEBUG(kb::log::client(), "Skipping object {:?}: {}", *object.key, ke.error().to_string());
        continue;
      }
      if (*ke) {
        co_await l.matches.async_send(asio::error_code{}, ListedMatch(std::move(object), std::move(**ke)),
                                      asio::use_awaitable);
      }
    }
  }
  co_return Status{};
}

asio::awaitable<void> listing_task(ScopedListing& l, std::size_t slot) {
  try {
    for (std::size_t i = l.next_prefix++; i < l.prefixes.size() && !l.stop.load(); i = l.next_prefix++) {
      l.outcomes[slot] = co_await list_prefix(l, std::move(l.prefixes[i]));
      if (!l.outcomes[slot]) {
        l.stop = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    l.outcomes[slot] = KB_FAIL("Listing bucket '{}' failed: {}", l.bucket.name, e.what());
    l.stop = true;
  }
  co_await l.matches.async_send(asio::error_code{}, std::nullopt, asio::use_awaitable);
}

// Hands the matches to the sink one at a time, until every listing has ended.
asio::awaitable<void> sink_task(ScopedListing& l, ListedObjectSink& sink) {
  for (std::size_t ended = 0; ended < l.outcomes.size();) {
    std::optional<ListedMatch> match = co_await l.matches.async_receive(asio::use_awaitable);
    if (!match) {
      ++ended;
      continue;
    }
    if (l.stop.load()) continue;  // drained so no listing is left waiting
    try {
      if (!co_await sink(std::move(*match))) l.stop = true;
    } catch (const std::exception& e) {
      l.sunk = KB_FAIL("Handing on listed objects of bucket '{}' failed: {}", l.bucket.name, e.what());
      l.stop = true;
    }
  }
}

}  // namespace

asio::awaitable<Status> Bucket::for_each_intersecting_object(KeyExpr ke,
                                                               std::optional<std::string> path_prefix,
                                                               ListedObjectSink sink) const {
  auto executor = co_await asio::this_coro::executor;
  ScopedListing l(executor, *this, std::move(ke), std::move(path_prefix));
  std::vector<asio::awaitable<void>> tasks;
  for (std::size_t i = 0; i < l.outcomes.size(); ++i) tasks.push_back(listing_task(l, i));
  tasks.push_back(sink_task(l, sink));
  co_await run_all(executor, std::move(tasks));
  for (auto& outcome : l.outcomes) {
    if (!outcome) co_return outcome;
  }
  co_return std::move(l.sunk);
}

asio::awaitable<Result<std::vector<s3::ListedObject>>> Bucket::get_intersecting_objects(
    KeyExpr ke, std::optional<std::string> path_prefix) const {
  std::vector<s3::ListedObject> matching;
  auto collect = [&matching](ListedMatch match) -> asio::awaitable<bool> {
    matching.push_back(std::move(match.object));
    co_return true;
  };
  Status listed = co_await for_each_intersecting_object(std::move(ke), std::move(path_prefix), collect);
  KB_CO_TRY(listed);
  co_return matching;
}

Result<Value> extract_value_from_response(s3::GetObjectOutput response) {
  // The body becomes the value's one slice: no byte is copied.
  const std::size_t size = response.body.size();
  Value value{ZBuf(), Encoding(KnownEncoding::ApplicationOctetStream)};
  value.payload.add_zslice(ZSlice(std::move(response.body).into_block(), 0, size));
  if (response.content_encoding) {
    value = std::move(value).with_encoding(Encoding::parse(std::move(*response.content_encoding)));
  }
  return value;
}

asio::awaitable<Result<S3Value>> Bucket::get_value_from_storage(ObjectKey key) const {
  auto response = co_await get_object(key.key);
  if (!response) {
    co_return fail(KB_ZERROR("Get operation failed: {}", response.error().to_string()));
  }
  auto value = extract_value_from_response(std::move(*response));
  KB_CO_TRY(value);
  co_return S3Value{std::move(key), std::move(*value)};
}

namespace {

// The most keys one DeleteObjects request may carry.
constexpr std::size_t kMaxKeysPerDelete = 1000;

// Names of one listing page on their way to a deleter: those a DeleteObjects
// document can carry, and those that need a DeleteObject each.
struct DeleteBatch {
  std::vector<std::optional<std::string>> batched;
  std::vector<std::string> one_by_one;
};
// Nothing ends the stream, one for each deleter: a closed channel would drop
// the batches still in it.
using BatchChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<DeleteBatch>)>;

// What the lister and the deleters share. Each deleter writes only its own
// slot, read once every task has ended.
struct Teardown {
  Teardown(const Bucket& b, std::size_t deleters, const std::atomic<bool>* a)
      : bucket(b), abandon(a), outcomes(deleters) {}
  // Checked before each request: an abandoned teardown starts none.
  bool abandoned() const { return abandon != nullptr && abandon->load(); }
  Status abandoned_error() const {
    return KB_FAIL("Teardown of bucket '{}' abandoned: the process is ending", bucket.name);
  }
  asio::awaitable<void> send(BatchChannel& batches, std::optional<DeleteBatch> batch) {
    co_await batches.async_send(asio::error_code{}, std::move(batch), asio::use_awaitable);
  }
  const Bucket& bucket;
  const std::atomic<bool>* abandon;
  std::atomic<bool> failed{false};
  Status listed;
  struct Outcome {
    TeardownTally tally;
    Status status;
  };
  std::vector<Outcome> outcomes;
  std::size_t without_key = 0;
};

asio::awaitable<void> list_pages(Teardown& t, BatchChannel& batches) {
  s3::ListingPages pages(t.bucket.wire, t.bucket.name);
  while (!t.failed.load()) {
    if (t.abandoned()) {
      t.listed = t.abandoned_error();
      t.failed = true;
      break;
    }
    auto page = co_await pages.next();
    if (!page) {
      t.listed = fail(std::move(page.error()));
      t.failed = true;
      break;
    }
    if (!*page) break;
    DeleteBatch batch;
    for (auto& object : (*page)->contents) {
      if (!object.key) {
        ++t.without_key;
        KB_DEBUG(kb::log::client(), "Cannot delete listed object without a key: {}",
                 object.debug_string());
      } else if (s3::xml_can_carry(*object.key)) {
        batch.batched.push_back(std::move(object.key));
      } else {
        batch.one_by_one.push_back(std::move(*object.key));
      }
    }
    // The parser refuses pages of more than 1000 names, as many as one
    // request may carry; the batch bound holds here on its own all the same.
    while (batch.batched.size() > kMaxKeysPerDelete) {
      DeleteBatch first;
      first.batched.assign(std::make_move_iterator(batch.batched.begin()),
                           std::make_move_iterator(batch.batched.begin() + kMaxKeysPerDelete));
      batch.batched.erase(batch.batched.begin(), batch.batched.begin() + kMaxKeysPerDelete);
      co_await t.send(batches, std::move(first));
    }
    co_await t.send(batches, std::move(batch));
  }
}

asio::awaitable<void> list_for_deletion(Teardown& t, BatchChannel& batches) {
  try {
    co_await list_pages(t, batches);
  } catch (const std::exception& e) {
    t.listed = KB_FAIL("Listing bucket '{}' for deletion failed: {}", t.bucket.name, e.what());
    t.failed = true;
  }
  // Every deleter waits for its end mark, whatever ended the listing.
  for (std::size_t i = 0; i < t.outcomes.size(); ++i) co_await t.send(batches, std::nullopt);
}

asio::awaitable<Status> delete_batch(const Teardown& t, DeleteBatch batch, TeardownTally& tally) {
  const Bucket& bucket = t.bucket;
  if (t.abandoned()) co_return t.abandoned_error();
  if (!batch.batched.empty()) {
    auto answer = co_await bucket.wire->delete_objects(bucket.name, std::move(batch.batched));
    KB_CO_TRY(answer);
    tally.deleted += answer->deleted.size();
    tally.not_deleted += answer->errors.size();
    if (!tally.first_refusal && !answer->errors.empty()) tally.first_refusal = answer->errors.front();
  }
  for (auto& object_name : batch.one_by_one) {
    if (t.abandoned()) co_return t.abandoned_error();
    auto answer = co_await bucket.wire->delete_object(bucket.name, std::move(object_name));
    KB_CO_TRY(answer);
    ++tally.deleted;
  }
  co_return Status{};
}

asio::awaitable<void> deleter(Teardown& t, BatchChannel& batches, std::size_t slot) {
  auto& outcome = t.outcomes[slot];
  for (;;) {
    std::optional<DeleteBatch> batch = co_await batches.async_receive(asio::use_awaitable);
    if (!batch) break;
    if (t.failed.load()) continue;  // drained so the lister is never left waiting
    try {
      outcome.status = co_await delete_batch(t, std::move(*batch), outcome.tally);
    } catch (const std::exception& e) {
      outcome.status = KB_FAIL("Deleting objects of bucket '{}' failed: {}", t.bucket.name, e.what());
    }
    if (!outcome.status) t.failed = true;
  }
}

}  // namespace

asio::awaitable<Result<TeardownTally>> Bucket::delete_objects_in_bucket(
    std::size_t batches_in_flight, const std::atomic<bool>* abandon, TeardownTally* done) const {
  const std::size_t deleters = std::max<std::size_t>(1, batches_in_flight);
  Teardown t(*this, deleters, abandon);
  auto executor = co_await asio::this_coro::executor;
  // One batch waiting beside those being deleted keeps the deleters busy
  // while the next page is fetched.
  BatchChannel batches(executor, deleters);
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(list_for_deletion(t, batches));
  for (std::size_t i = 0; i < deleters; ++i) tasks.push_back(deleter(t, batches, i));
  co_await run_all(executor, std::move(tasks));

  TeardownTally total;
  total.without_key = t.without_key;
  for (auto& outcome : t.outcomes) {
    total.deleted += outcome.tally.deleted;
    total.not_deleted += outcome.tally.not_deleted;
    if (!total.first_refusal) total.first_refusal = std::move(outcome.tally.first_refusal);
  }
  if (done != nullptr) *done = total;
  KB_CO_TRY(t.listed);
  for (auto& outcome : t.outcomes) KB_CO_TRY(outcome.status);
  co_return total;
}

asio::awaitable<Status> Bucket::delete_bucket(const std::atomic<bool>* abandon, TeardownTally* done) const {
  auto emptied = co_await delete_objects_in_bucket(kDeleteBatchesInFlight, abandon, done);
  KB_CO_TRY(emptied);
  if (emptied->first_refusal) {
    const auto& first = *emptied->first_refusal;
    KB_DEBUG(kb::log::client(),
             "{} object(s) of bucket '{}' were not deleted, first '{}': {} {}; deleting the "
             "bucket will fail",
             emptied->not_deleted, name, first.key, first.code, first.message);
  }
  auto answer = co_await wire->delete_bucket(name);
  KB_CO_TRY(answer);
  KB_DEBUG(kb::log::client(), "Deleted bucket '{}'.", name);
  co_return Status{};
}

}  // namespace kb::backend
