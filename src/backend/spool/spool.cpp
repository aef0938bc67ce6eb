/*
 * Keeps a storage's puts and deletes in a file until they are uploaded, with an in-memory index of
 * this bucket's entries beside it. Each change goes through the store as a work function plus a
 * commit callback; the callback updates the index on the disk thread, and the coroutine that asked
 * then resumes with the outcome. Space is reserved in the index before the write and is settled by
 * the commit or given back on failure. A commit also wakes the drainer, whose pointer is guarded
 * by a mutex because that call comes from the disk thread.
 */
#include "src/backend/spool/spool.hpp"

#include <chrono>
#include <future>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/backend/spool/spool_drainer.hpp"
#include "src/log/log.hpp"

namespace kb::backend::spool {
namespace {

using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, Status)>;

// Wall-clock time, because it is stored with the entry and must still mean something after a
// restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::shared_ptr<Spool>> Spool::open(const SpoolSettings& settings, std::string storage_name,
                                           std::string bucket, SharedDiskThread disk) {
  auto store = SpoolStore::open(settings.path, std::move(disk));
  KB_TRY(store);
  auto entries = (*store)->load();
  KB_TRY(entries);
  // Only entries of this bucket enter the index; the others stay in the file untouched, so they
  // are neither uploaded nor part of the reported depth.
  std::vector<EntryMeta> ours;
  std::size_t others = 0;
  for (auto& e : *entries) {
    if (e.bucket == bucket) {
      ours.push_back(std::move(e));
    } else {
      ++others;
    }
  }
  if (others != 0) {
    KB_WARN(kb::log::lib(),
            "Spool '{}' of storage '{}' holds {} entries for another bucket than '{}': they are "
            "kept, not uploaded",
            settings.path, storage_name, others, bucket);
  }
  std::shared_ptr<Spool> spool(
      new Spool(std::move(*store), settings.max_bytes, std::move(storage_name), std::move(bucket)));
  if (!ours.empty()) {
    KB_INFO(kb::log::lib(), "Spool '{}' of storage '{}': {} entries found, to be uploaded",
            settings.path, spool->storage_name_, ours.size());
  }
  spool->index_.restore(std::move(ours));
  return spool;
}

Spool::Spool(std::unique_ptr<SpoolStore> store, std::uint64_t max_bytes, std::string storage_name,
             std::string bucket)
    : store_(std::move(store)), index_(max_bytes), max_bytes_(max_bytes),
      storage_name_(std::move(storage_name)), bucket_(std::move(bucket)) {}

// The path is copied first because the store that owns it is destroyed before the warning is
// written. The depth is read after that, once the last completions have changed the index.
Spool::~Spool() {
  // The store's completions use the index: they all end before it goes.
  const std::string path = store_->database_path();
  store_.reset();
  const SpoolDepth left = index_.depth();
  if (left.entries != 0) {
    KB_WARN(kb::log::lib(),
            "Storage '{}' released with {} entries ({} bytes) left in its spool '{}'; they are "
            "uploaded at the next start",
            storage_name_, left.entries, left.bytes, path);
  }
}

// Bridges the disk thread and the coroutine: `on_commit`, which may be null, runs on the disk
// thread before the outcome is sent, so the index is already up to date when the caller resumes.
asio::awaitable<Status> Spool::transact(SpoolStore::Work work,
                                        std::function<void(const Status&)> on_commit) {
  const auto executor = co_await asio::this_coro::executor;
  // Room for one message lets try_send succeed even when the commit ends before the coroutine has
  // begun to receive.
  auto channel = std::make_shared<OutcomeChannel>(executor, 1);
  // The disk thread may hold the channel last, and a channel must go before
  // its executor's context: the work held keeps that context until then.
  store_->submit(std::move(work), [channel, held = asio::make_work_guard(executor),
                                   on_commit = std::move(on_commit)](Status outcome) mutable {
    // On the disk thread, in commit order: the index follows the file.
    if (on_commit) on_commit(outcome);
    (void)channel->try_send(asio::error_code{}, std::move(outcome));
    channel.reset();
    held.reset();
  });
  co_return co_await channel->async_receive(asio::use_awaitable);
}

asio::awaitable<Status> Spool::append(std::string object_name, const Sample& sample) {
  const bool is_put = sample.kind == SampleKind::Put;
  const std::uint64_t payload = is_put ? sample.value.payload.len() : 0;
  // A put of 100 payload bytes under a 20-byte name counts as 120 bytes and a delete of that name
  // as 20. The encoding is not counted.
  const std::uint64_t bytes = payload + object_name.size();
  if (payload > kMaxEntryBytes) {
    co_return KB_FAIL("Storage '{}': a value of {} bytes cannot be spooled (at most {})",
                      storage_name_, payload, kMaxEntryBytes);
  }
  // Reserving before the write counts operations still on their way to the disk against the limit.
  // From here the commit callback settles the reservation: committed() on success, unreserve() on
  // failure.
  if (!index_.reserve(bytes)) {
    const SpoolDepth d = index_.depth();
    co_return KB_FAIL(
        "Spool of storage '{}' is full: {} entries ({} bytes) wait for upload and max_bytes is {}; "
        "the {} is refused",
        storage_name_, d.entries, d.bytes, max_bytes_, is_put ? "put" : "delete");
  }
  auto meta = std::make_shared<EntryMeta>();
  meta->bucket = bucket_;
  meta->object_name = std::move(object_name);
  meta->is_put = is_put;
  meta->bytes = bytes;
  meta->created_ms = now_ms();
  // Shared with both functions below: the work fills it in and the commit callback passes it to
  // the index.
  auto superseded = std::make_shared<std::optional<std::int64_t>>();
  std::string encoding = is_put ? sample.value.encoding.to_string() : std::string();
  std::vector<std::span<const std::uint8_t>> slices;
  if (is_put) slices = sample.value.payload.slices();
  // `sample` and these locals live in this frame until the commit is reported.
  // The functions are named first: g++ 12 miscopies a lambda's captures when
  // it is a temporary argument of a coroutine in co_await.
  SpoolStore::Work work = [this, &encoding, &slices, meta, superseded](SpoolStore::Txn& txn) -> Status {
    // The sequence number is drawn inside the work, so numbers follow the order in which the works
    // run and not the order in which the appends were called.
    meta->seq = index_.next_seq();
    *superseded = index_.supersedable(meta->object_name);
    auto appended = txn.append(*meta, encoding, slices);
    KB_TRY(appended);
    // The new entry is written first, and the older one for the same name is removed only if that
    // succeeded. A failed removal fails the whole append.
    if (*superseded) return txn.remove(**superseded);
    return {};
  };
  std::function<void(const Status&)> on_commit = [this, meta, superseded](const Status& outcome) {
    if (!outcome) {
      index_.unreserve(meta->bytes);
      return;
    }
    index_.committed(*meta, *superseded);
    notify_drainer();
  };
  Status written = co_await transact(std::move(work), std::move(on_commit));
  if (!written) {
    co_return KB_FAIL("Storage '{}': the {} could not be spooled: {}", storage_name_,
                      is_put ? "put" : "delete", written.error().to_string());
  }
  co_return Status{};
}

// An error means the read itself failed; success with an empty optional means the entry is no
// longer in the file.
asio::awaitable<Result<std::optional<StoredOp>>> Spool::read(std::int64_t seq) {
  auto op = std::make_shared<std::optional<StoredOp>>();
  SpoolStore::Work work = [seq, op](SpoolStore::Txn& txn) -> Status {
    auto found = txn.read(seq);
    KB_TRY(found);
    *op = std::move(*found);
    return {};
  };
  Status status = co_await transact(std::move(work), nullptr);
  KB_CO_TRY(status);
  co_return std::move(*op);
}

asio::awaitable<Status> Spool::remove(std::int64_t seq) {
  SpoolStore::Work work = [seq](SpoolStore::Txn& txn) { return txn.remove(seq); };
  // A failed removal keeps the entry: it is uploaded again later.
  std::function<void(const Status&)> on_commit = [this, seq](const Status& outcome) {
    if (outcome) index_.finished(seq);
  };
  co_return co_await transact(std::move(work), std::move(on_commit));
}

// Must not be called from the disk thread: the promise is fulfilled by a completion running there,
// so the wait would never end. Waiting here also keeps `promise` alive for that completion.
Status Spool::discard_bucket_entries() {
  std::promise<Status> promise;
  auto done = promise.get_future();
  store_->submit([this](SpoolStore::Txn& txn) { return txn.remove_bucket(bucket_); },
                 [this, &promise](Status outcome) {
                   // Entries already being uploaded stay in the index although their rows are
                   // gone; their upload finds nothing to read and marks them finished.
                   if (outcome) index_.discard_waiting();
                   promise.set_value(std::move(outcome));
                 });
  return done.get();
}

Status Spool::start_draining(std::shared_ptr<const Bucket> bucket, asio::any_io_executor executor,
                             std::optional<bool> set_up_first) {
  // Cleared before the drainer starts, as its set-up may finish at once and a later reset would
  // overwrite that mark. What counts is that a value is present: `false` asks for the set-up too.
  if (set_up_first) bucket_set_up_ = false;
  auto drainer =
      SpoolDrainer::start(shared_from_this(), std::move(bucket), std::move(executor), set_up_first);
  KB_TRY(drainer);
  std::lock_guard lock(drainer_mutex_);
  drainer_ = std::move(*drainer);
  return {};
}

// The pointer is moved out under the lock and stop() is called after it is released; from then on
// notify_drainer finds no drainer and does nothing.
void Spool::stop_draining() {
  std::shared_ptr<SpoolDrainer> drainer;
  {
    std::lock_guard lock(drainer_mutex_);
    drainer = std::move(drainer_);
  }
  if (drainer) drainer->stop();
}

// Without a drainer the entry simply stays in the index until one is started.
void Spool::notify_drainer() {
  std::lock_guard lock(drainer_mutex_);
  if (drainer_) drainer_->notify();
}

nlohmann::json Spool::depth_status() const {
  const SpoolDepth d = index_.depth();
  nlohmann::json out = {{"entries", d.entries}, {"bytes", d.bytes}};
  if (d.oldest_created_ms) {
    // The wall clock can be set back, so a negative age is reported as 0. An entry 1500 ms old
    // gives 1.5.
    out["oldest_entry_age_s"] = std::max<std::int64_t>(0, now_ms() - *d.oldest_created_ms) / 1000.0;
  } else {
    out["oldest_entry_age_s"] = nullptr;
  }
  return out;
}

}  // namespace kb::backend::spool
