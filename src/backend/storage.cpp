#include "src/backend/storage.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "src/backend/background_executor.hpp"
#include "src/backend/credentials_choice.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

constexpr int kRuntimeThreads = 2;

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

}  // namespace

host::Pending<std::unique_ptr<host::Storage>> create_storage(VolumeSettings volume,
                                                                host::StorageConfig config) {
  KB_DEBUG(kb::log::lib(), "Creating storage {}", masked_debug_string(config));
  auto s3_config = StorageProperties::create(config);
  KB_CO_TRY(s3_config);
  warn_if_prefix_splits_a_chunk(s3_config->path_prefix, config);

  auto credentials = credentials_provider(*s3_config, volume.region, s3::process_environment());
  KB_CO_TRY(credentials);
  auto client = Bucket::create(std::move(*credentials), s3_config->bucket,
                                 std::move(volume.region), std::move(volume.endpoint),
                                 std::move(volume.tls_config));
  KB_CO_TRY(client);

  auto bucket = client->create_bucket(s3_config->reuse_bucket);
  if (!bucket) {
    co_return fail(KB_ZERROR("Couldn't create storage: {}", bucket.error().to_string()));
  }
  if (std::holds_alternative<BucketCreated>(*bucket)) {
    KB_DEBUG(kb::log::lib(), "Bucket '{}' successfully created.", *client);
  } else {
    KB_DEBUG(kb::log::lib(), "Reusing existing bucket '{}'.", client->bucket);
  }

  std::unique_ptr<asio::thread_pool> runtime;
  try {
    runtime = std::make_unique<asio::thread_pool>(kRuntimeThreads);
  } catch (const std::system_error& e) {
    co_return fail(KB_ZERROR("{}", e.what()));
  }
  KB_DEBUG(kb::log::lib(), "Task runtime for storage operations of bucket '{}' created.", *client);

  co_return std::make_unique<S3Storage>(std::move(*s3_config),
                                        std::make_shared<const Bucket>(std::move(*client)),
                                        std::move(runtime));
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
    return state_->config->admin_status;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

host::Pending<std::vector<host::StoredEntry>> S3Storage::get_all_entries() {
  return guarded(refuse_all_entries(), "Listing all entries");
}

namespace {

asio::awaitable<Status> put_task(std::shared_ptr<const Bucket> client, std::string object_name,
                                 Sample sample) {
  co_return co_await client->put_object(std::move(object_name), std::move(sample));
}

asio::awaitable<Status> delete_task(std::shared_ptr<const Bucket> client,
                                    std::string object_name) {
  co_return co_await client->delete_object(std::move(object_name));
}

}  // namespace

host::Pending<host::InsertionOutcome> ingest_sample(SharedStorageState state, Sample sample) {
  const auto& client = state->client;
  const auto& config = state->config;
  KB_DEBUG(kb::log::lib(), "'{}' called on client {}. Key: '{}'", sample.kind, *client,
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
  if (is_put) {
    outcome = co_await on_runtime(*state, put_task(client, std::move(object_name), std::move(sample)));
  } else {
    outcome = co_await on_runtime(*state, delete_task(client, std::move(object_name)));
  }
  if (!outcome) {
    if (is_put) co_return fail(KB_ZERROR("Put operation failed: {}", outcome.error().to_string()));
    co_return fail(KB_ZERROR("Delete operation failed: {}", outcome.error().to_string()));
  }
  co_return is_put ? host::InsertionOutcome::Inserted : host::InsertionOutcome::Deleted;
}

namespace {

asio::awaitable<void> destroy_bucket(std::shared_ptr<const Bucket> client, const std::atomic<bool>* abandon) {
  Status destroyed = co_await client->delete_bucket(abandon);
  if (destroyed) {
    KB_DEBUG(kb::log::lib(), "Closing S3 storage '{}'", *client);
  } else {
    KB_DEBUG(kb::log::lib(), "Error while closing S3 storage '{}': {}", *client,
             destroyed.error().to_string());
  }
}

}  // namespace

S3Storage::~S3Storage() {
  try {
    run_closing_action();
  } catch (...) {
    // Out of memory while starting the teardown: the bucket stays as it is.
  }
  state_.reset();
}

void S3Storage::run_closing_action() {
  const auto& client = state_->client;
  if (state_->config->on_closure == OnClosure::DoNothing) {
    KB_DEBUG(kb::log::lib(), "Close S3 storage, keeping bucket '{}' as it is.", *client);
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  if (background == nullptr || !background->spawn(destroy_bucket(client, &background->abandon_flag()))) {
    KB_DEBUG(kb::log::lib(), "Could not start closing S3 storage '{}': bucket kept as it is.",
             *client);
  }
}

StorageState::~StorageState() {
  config.reset();
  client.reset();
  // Lets the runtime finish the work it has, then stops its threads. A release
  // from one of those threads cannot wait for itself, so another thread waits.
  if (!runtime->get_executor().running_in_this_thread()) {
    runtime->join();
    runtime.reset();
    return;
  }
  std::shared_ptr<asio::thread_pool> pool;
  try {
    pool = std::move(runtime);
  } catch (const std::exception&) {
    (void)runtime.release();  // left allocated, as below: never joined from its own thread
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  try {
    if (background != nullptr && background->post([pool] { pool->join(); })) return;
  } catch (const std::exception&) {
    // No memory for the task; a thread of our own is tried next.
  }
  try {
    std::thread([pool] { pool->join(); }).detach();
  } catch (const std::exception&) {
    // No thread to wait on: its threads still end with their work, but freeing
    // the pool here would join this very thread, so it is left allocated.
    // A union member is never destroyed: the reference is kept without
    // needing memory that may not be there.
    union Kept {
      Kept() {}
      ~Kept() {}
      std::shared_ptr<asio::thread_pool> pool;
    } kept;
    new (&kept.pool) std::shared_ptr<asio::thread_pool>(std::move(pool));
  }
}

}  // namespace kb::backend
