#include "src/backend/teardown.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "src/backend/exception_guard.hpp"
#include "src/backend/handoff.hpp"
#include "src/backend/task_group.hpp"
#include "src/log/log.hpp"
#include "src/s3/listing_pages.hpp"
#include "src/s3/xml.hpp"

namespace kb::backend {
namespace {

// The most keys one DeleteObjects request may carry.
constexpr std::size_t kMaxKeysPerDelete = 1000;

// Names of one listing page on their way to a deleter: those a DeleteObjects
// document can carry, and those that need a DeleteObject each.
struct DeleteBatch {
  std::vector<std::optional<std::string>> batched;
  std::vector<std::string> one_by_one;
};
using Batches = Handoff<DeleteBatch>;

// What the lister and the deleters share. Each deleter writes only its own
// slot, read once every task has ended.
struct Teardown {
  Teardown(const Bucket& b, std::size_t deleters, const std::atomic<bool>* a)
      : bucket(b), abandon(a), outcomes(deleters),
        listing_what(fmt::format("Listing bucket '{}' for deletion", bucket.name)),
        deleting_what(fmt::format("Deleting objects of bucket '{}'", bucket.name)) {}
  // Checked before each request: an abandoned teardown starts none.
  bool abandoned() const { return abandon != nullptr && abandon->load(); }
  Status abandoned_error() const {
    return KB_FAIL("Teardown of bucket '{}' abandoned: the process is ending", bucket.name);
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
  // What failed, when the lister or a deleter throws.
  std::string listing_what;
  std::string deleting_what;
};

asio::awaitable<Status> list_pages(Teardown& t, Batches& batches) {
  s3::ListingPages pages(t.bucket.wire, t.bucket.name);
  while (!t.failed.load()) {
    if (t.abandoned()) co_return t.abandoned_error();
    auto page = co_await pages.next();
    KB_CO_TRY(page);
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
      co_await batches.send(std::move(first));
    }
    co_await batches.send(std::move(batch));
  }
  co_return Status{};
}

asio::awaitable<void> list_for_deletion(Teardown& t, Batches& batches) {
  t.listed = co_await caught(list_pages(t, batches), t.listing_what);
  if (!t.listed) t.failed = true;
  // Every deleter waits for its end mark, whatever ended the listing.
  co_await batches.end(t.outcomes.size());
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

asio::awaitable<void> deleter(Teardown& t, Batches& batches, std::size_t slot) {
  auto& outcome = t.outcomes[slot];
  for (;;) {
    std::optional<DeleteBatch> batch = co_await batches.receive();
    if (!batch) break;
    if (t.failed.load()) continue;  // drained so the lister is never left waiting
    outcome.status = co_await caught(delete_batch(t, std::move(*batch), outcome.tally), t.deleting_what);
    if (!outcome.status) t.failed = true;
  }
}

}  // namespace

asio::awaitable<Result<TeardownTally>> delete_objects_in_bucket(const Bucket& bucket,
                                                               std::size_t batches_in_flight,
                                                               const std::atomic<bool>* abandon,
                                                               TeardownTally* done) {
  const std::size_t deleters = std::max<std::size_t>(1, batches_in_flight);
  Teardown t(bucket, deleters, abandon);
  auto executor = co_await asio::this_coro::executor;
  // One batch waiting beside those being deleted keeps the deleters busy
  // while the next page is fetched.
  Batches batches(executor, deleters);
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

asio::awaitable<Status> delete_bucket(const Bucket& bucket, const std::atomic<bool>* abandon,
                                      TeardownTally* done) {
  auto emptied = co_await delete_objects_in_bucket(bucket, kDeleteBatchesInFlight, abandon, done);
  KB_CO_TRY(emptied);
  if (emptied->first_refusal) {
    const auto& first = *emptied->first_refusal;
    KB_DEBUG(kb::log::client(),
             "{} object(s) of bucket '{}' were not deleted, first '{}': {} {}; deleting the "
             "bucket will fail",
             emptied->not_deleted, bucket.name, first.key, first.code, first.message);
  }
  auto answer = co_await bucket.wire->delete_bucket(bucket.name);
  KB_CO_TRY(answer);
  KB_DEBUG(kb::log::client(), "Deleted bucket '{}'.", bucket.name);
  co_return Status{};
}

}  // namespace kb::backend
