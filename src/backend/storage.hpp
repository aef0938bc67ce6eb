#pragma once
// One storage: its checked configuration, its bucket handle (shared with the
// tasks it starts) and the runtime of its volume, on which its object-store
// work runs beside that of the volume's other storages.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/config.hpp"
#include "host/interface.hpp"
#include "src/backend/bucket.hpp"
#include "src/backend/spool/spool.hpp"
#include "src/backend/storage_properties.hpp"
#include "src/backend/tls_config.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/backend/host_thread_frames.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/volume_runtime.hpp"

namespace kb::backend {

// What a storage's pending operations work with. Each operation holds a
// reference from the moment it is created, so a host that releases the
// storage while operations are still in flight leaves them intact; the parts
// go, in the order config, bucket, runtime, with the last reference. The
// runtime is the volume's: it stops only once the volume and every storage
// of it are gone.
struct StorageState {
  StorageState(StorageProperties config, std::shared_ptr<const Bucket> bucket,
               SharedVolumeRuntime runtime,
               std::shared_ptr<spool::Spool> spool = nullptr)
      : config(std::move(config)), bucket(std::move(bucket)), runtime(std::move(runtime)),
        spool(std::move(spool)) {}
  ~StorageState();
  StorageState(const StorageState&) = delete;
  StorageState& operator=(const StorageState&) = delete;

  std::optional<StorageProperties> config;
  std::shared_ptr<const Bucket> bucket;
  SharedVolumeRuntime runtime;
  // With the property `spool`: puts and deletes go there, queries see it.
  // Released after the runtime, whose uploads use it.
  std::shared_ptr<spool::Spool> spool;
};
using SharedStorageState = std::shared_ptr<const StorageState>;

// Runs `task` on the volume's runtime while the calling coroutine only
// waits; an exception that ends the task comes back as an error holding its
// text ("out of memory" for a failed allocation). A request of a host call
// needs no such hop: see ingest_sample.
template <class T>
asio::awaitable<Result<T>> on_volume_runtime(const VolumeRuntime& runtime, asio::awaitable<Result<T>> task) {
  return caught(asio::co_spawn(runtime.get_executor(), std::move(task), asio::use_awaitable));
}

host::Pending<host::InsertionOutcome> ingest_sample(SharedStorageState state, Sample sample);
host::Pending<void> answer_query(SharedStorageState state, Query query);

class S3Storage final : public host::Storage {
 public:
  S3Storage(StorageProperties config, std::shared_ptr<const Bucket> bucket,
            SharedVolumeRuntime runtime,
            std::shared_ptr<spool::Spool> spool = nullptr)
      : state_(std::make_shared<const StorageState>(std::move(config), std::move(bucket),
                                                    std::move(runtime), std::move(spool))) {}
  // Runs the closing action, then lets go of the storage's parts.
  ~S3Storage() override;
  S3Storage(const S3Storage&) = delete;
  S3Storage& operator=(const S3Storage&) = delete;

  nlohmann::json get_admin_status() override;
  host::Pending<host::InsertionOutcome> on_sample(Sample sample) override {
    recycle_frames_on_this_thread();
    const char* what = sample.kind == SampleKind::Put ? "Put operation" : "Delete operation";
    return guarded_call([&] { return ingest_sample(state_, std::move(sample)); }, what);
  }
  host::Pending<void> on_query(Query query) override {
    recycle_frames_on_this_thread();
    // answer_query guards the answer itself.
    return self_guarded_call([&] { return answer_query(state_, std::move(query)); }, "Query");
  }
  host::Pending<std::vector<host::StoredEntry>> get_all_entries() override;

 private:
  void run_closing_action();

  SharedStorageState state_;
};

// The volume's side of storage creation: what it shares with every storage.
// Without a runtime the storage gets one of its own, made from `tls_config`.
struct VolumeSettings {
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<TlsConfig> tls_config;
  SharedVolumeRuntime runtime = nullptr;
  // The defaults everywhere but in tests, which shorten the deadlines.
  s3::ClientSettings client_settings = {};
};

host::Pending<std::unique_ptr<host::Storage>> create_storage(VolumeSettings volume,
                                                                host::StorageConfig config);

}  // namespace kb::backend
