#include "src/backend/storage.hpp"

#include <chrono>
#include <exception>

#include "src/backend/background_executor.hpp"
#include "src/backend/credentials_choice.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/teardown.hpp"
#include "src/backend/teardowns_in_progress.hpp"
#include "src/log/log.hpp"

// g++ 12 sees asio's frame allocator and its sized delete as a mismatch in
// the creation coroutine's frame (a false positive; the pair is asio's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::backend {
namespace {

// A prefix that ends inside a chunk cannot be told apart in an object name
// (demo/ex + ample/x would read back as demo/ex/ample/x), so keys that do not
// continue with '/' after it are refused.
void warn_if_prefix_splits_a_chunk(const std::optional<std::string>& prefix,
                                   const host::StorageConfig& config) {
  if (!prefix) return;
  const std::string_view ke = config.key_expr.as_str();
  if (ke.size() == prefix->size() || ke[prefix->size()] == '/') return;
  KB_WARN(kb::log::lib(),
          "strip_prefix '{}' ends inside a chunk of key_expr '{}': keys that do not continue with "
          "'/' right after '{}' (such as '{}') will be refused.",
          *prefix, ke, *prefix, ke);
}

Result<std::shared_ptr<spool::Spool>> open_spool(const StorageProperties& properties,
                                                 const std::string& storage_name, VolumeRuntime& runtime) {
  if (!properties.spool) return nullptr;
  auto disk = runtime.disk_thread();
  if (!disk) return KB_FAIL("Couldn't create storage '{}': {}", storage_name, disk.error().to_string());
  auto opened = spool::Spool::open(*properties.spool, storage_name, properties.bucket, std::move(*disk));
  if (!opened) return KB_FAIL("Couldn't create storage '{}': {}", storage_name, opened.error().to_string());
  return std::move(*opened);
}

}  // namespace

host::Pending<std::unique_ptr<host::Storage>> create_storage(VolumeSettings volume,
                                                                host::StorageConfig config) {
  KB_DEBUG(kb::log::lib(), "Creating storage {}", masked_debug_string(config));
  auto s3_config = StorageProperties::create(config);
  KB_CO_TRY(s3_config);
  warn_if_prefix_splits_a_chunk(s3_config->path_prefix, config);
  SharedVolumeRuntime runtime = std::move(volume.runtime);
  if (!runtime) {
    auto own = VolumeRuntime::create(volume.tls_config ? volume.tls_config->settings() : nullptr);
    KB_CO_TRY(own);
    runtime = std::move(*own);
  }
  // Before the bucket: a spool that cannot be used is reported at once.
  auto spool = open_spool(*s3_config, config.name, *runtime);
  KB_CO_TRY(spool);
  auto credentials = credentials_provider(*s3_config, volume.region, s3::process_environment(), *runtime);
  KB_CO_TRY(credentials);
  auto bucket = Bucket::create(std::move(*credentials), s3_config->bucket, std::move(volume.region),
                               std::move(volume.endpoint), runtime->transport(),
                               std::move(volume.client_settings));
  KB_CO_TRY(bucket);

  const std::string identity = TeardownsInProgress::identity(*bucket);
  if (!co_await TeardownsInProgress::instance().until_none(identity, kTeardownWait)) {
    co_return fail(KB_ZERROR("Couldn't create storage: bucket '{}' is still being destroyed by a storage "
                             "released earlier (waited {} s for it to end)",
                             *bucket, kTeardownWait.count() / 1000));
  }
  // A spool holds what comes while the store is away, so its storage need
  // not wait for it: the drainer completes the set-up first.
  const bool can_wait_for_store = *spool != nullptr;
  auto setup =
      co_await on_volume_runtime(*runtime, bucket->set_up_bucket(s3_config->reuse_bucket, can_wait_for_store));
  if (!setup) {
    co_return fail(KB_ZERROR("Couldn't create storage: {}", setup.error().to_string()));
  }
  std::optional<bool> set_up_first;
  if (const auto* away = std::get_if<BucketStoreAway>(&*setup)) {
    KB_WARN(kb::log::lib(),
            "Storage '{}': bucket '{}' could not be set up, as the store does not answer ({}); puts and "
            "deletes are spooled until it answers, and the set-up is completed before any upload",
            config.name, *bucket, away->failure);
    set_up_first = s3_config->reuse_bucket;
  } else if (std::holds_alternative<BucketCreated>(*setup)) {
    KB_DEBUG(kb::log::lib(), "Bucket '{}' successfully created.", *bucket);
  } else {
    KB_DEBUG(kb::log::lib(), "Reusing existing bucket '{}'.", bucket->name);
  }
  KB_DEBUG(kb::log::lib(), "Storage operations of bucket '{}' run on the volume's task runtime.", *bucket);

  auto bucket_handle = std::make_shared<const Bucket>(std::move(*bucket));
  if (*spool) {
    auto draining = (*spool)->start_draining(bucket_handle, runtime->get_executor(), set_up_first);
    KB_CO_TRY(draining);
  }
  co_return std::make_unique<S3Storage>(std::move(*s3_config), std::move(bucket_handle),
                                        std::move(runtime), std::move(*spool));
}

namespace {

constexpr const char* kAllEntriesIssue = "README.md#limits";

host::Pending<std::vector<host::StoredEntry>> refuse_all_entries() {
  KB_DEBUG(kb::log::lib(),
           "Issue '{}' \n        needs to be solved first before being able to retrieve all the "
           "entries.",
           kAllEntriesIssue);
  co_return plain_error("Could not retrieve all entries from storage.");
}

}  // namespace

nlohmann::json S3Storage::get_admin_status() {
  try {
    if (!state_->spool) return state_->config->admin_status;
    nlohmann::json status = state_->config->admin_status;
    status["spool_depth"] = state_->spool->depth_status();
    status["bucket_set_up"] = state_->spool->bucket_set_up();
    return status;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

host::Pending<std::vector<host::StoredEntry>> S3Storage::get_all_entries() {
  return guarded_call([] { return refuse_all_entries(); }, "Listing all entries");
}

namespace {

asio::awaitable<Status> put_task(std::shared_ptr<const Bucket> bucket, std::string object_name,
                                 Sample sample) {
  co_return co_await bucket->put_object(std::move(object_name), std::move(sample));
}

asio::awaitable<Status> delete_task(std::shared_ptr<const Bucket> bucket,
                                    std::string object_name) {
  co_return co_await bucket->delete_object(std::move(object_name));
}

}  // namespace

host::Pending<host::InsertionOutcome> ingest_sample(SharedStorageState state, Sample sample) {
  const auto& bucket = state->bucket;
  const auto& config = state->config;
  KB_DEBUG(kb::log::lib(), "'{}' called on client {}. Key: '{}'", sample.kind, *bucket,
           sample.key_expr);
  auto key = ObjectKey::from_key_expr(config->path_prefix, sample.key_expr);
  KB_CO_TRY(key);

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
  Status outcome;
  if (state->spool) {
    outcome = co_await state->spool->append(std::move(object_name), sample);
  } else if (is_put) {
    // Sent from the caller's executor, where its answer completes too (the
    // transfer thread waits for the network): a hop to the runtime and back
    // would do no work.
    outcome = co_await caught(put_task(bucket, std::move(object_name), std::move(sample)));
  } else {
    outcome = co_await caught(delete_task(bucket, std::move(object_name)));
  }
  if (!outcome) {
    if (is_put) co_return fail(KB_ZERROR("Put operation failed: {}", outcome.error().to_string()));
    co_return fail(KB_ZERROR("Delete operation failed: {}", outcome.error().to_string()));
  }
  co_return is_put ? host::InsertionOutcome::Inserted : host::InsertionOutcome::Deleted;
}

namespace {

// The host cannot learn how a teardown ended, so one that leaves the bucket
// behind says so where an operator looks: what it deleted, what it could not.
void warn_bucket_left(const Bucket& bucket, const TeardownTally& done, const Error& error) {
  std::string refused;
  if (done.first_refusal) {
    const auto& first = *done.first_refusal;
    refused = fmt::format(" (the first, {:?}: {} {})", first.key, first.code, first.message);
  }
  std::string nameless;
  if (done.without_key > 0) nameless = fmt::format(", {} listed without a name", done.without_key);
  KB_WARN(kb::log::lib(),
          "Bucket '{}' not destroyed: its teardown deleted {} object(s), {} could not be deleted{}{}: {}",
          bucket, done.deleted, done.not_deleted, refused, nameless, error.to_string());
}

// Counts the teardown out however its task ends.
struct TeardownRunning {
  explicit TeardownRunning(std::string id) : identity(std::move(id)) {}
  ~TeardownRunning() { TeardownsInProgress::instance().end(identity); }
  TeardownRunning(const TeardownRunning&) = delete;
  TeardownRunning& operator=(const TeardownRunning&) = delete;
  std::string identity;
};

asio::awaitable<void> destroy_bucket(std::shared_ptr<const Bucket> bucket, const std::atomic<bool>* abandon,
                                     std::string identity) {
  TeardownRunning running(std::move(identity));
  TeardownTally done;
  Status destroyed = co_await delete_bucket(*bucket, abandon, &done);
  if (destroyed) {
    KB_DEBUG(kb::log::lib(), "Closing S3 storage '{}'", *bucket);
  } else {
    KB_DEBUG(kb::log::lib(), "Error while closing S3 storage '{}': {}", *bucket,
             destroyed.error().to_string());
    warn_bucket_left(*bucket, done, destroyed.error());
  }
}

}  // namespace

S3Storage::~S3Storage() {
  try {
    if (state_->spool) state_->spool->stop_draining();
    run_closing_action();
  } catch (...) {
    // Out of memory while starting the teardown: the bucket stays as it is.
  }
  state_.reset();
}

void S3Storage::run_closing_action() {
  const auto& bucket = state_->bucket;
  if (state_->config->on_closure == OnClosure::DoNothing) {
    KB_DEBUG(kb::log::lib(), "Close S3 storage, keeping bucket '{}' as it is.", *bucket);
    return;
  }
  if (state_->spool) {
    // The bucket is going: what waits for it in the spool goes too.
    Status discarded = state_->spool->discard_bucket_entries();
    if (!discarded) KB_WARN(kb::log::lib(), "{}", discarded.error().to_string());
  }
  if (state_->spool && !state_->spool->bucket_set_up()) {
    KB_WARN(kb::log::lib(),
            "Close S3 storage: bucket '{}' was never set up (the store did not answer while the storage "
            "was in use), so there is no bucket to destroy",
            *bucket);
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  // Counted in before the release returns, so a storage created right after
  // it on the same bucket waits for the teardown.
  std::string identity = TeardownsInProgress::identity(*bucket);
  TeardownsInProgress::instance().begin(identity);
  bool started = false;
  try {
    started = background != nullptr &&
              background->spawn(destroy_bucket(bucket, &background->abandon_flag(), identity));
  } catch (...) {
    // No memory for the task's frame: as if the executor refused it.
  }
  if (!started) {
    TeardownsInProgress::instance().end(identity);
    KB_WARN(kb::log::lib(), "Could not start closing S3 storage '{}': bucket kept as it is.", *bucket);
  }
}

StorageState::~StorageState() {
  config.reset();
  bucket.reset();
  runtime.reset();  // the last holder of the volume's runtime stops it
}

}  // namespace kb::backend
