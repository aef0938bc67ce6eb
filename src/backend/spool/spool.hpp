#pragma once
// A storage's durable spool: puts and deletes are acknowledged once they are
// committed to the spool's file, and reach the bucket later (SpoolDrainer).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "model/sample.hpp"
#include "model/zresult.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/spool/spool_index.hpp"
#include "src/backend/spool/spool_settings.hpp"
#include "src/backend/spool/spool_store.hpp"

namespace kb::backend {
struct Bucket;
}

namespace kb::backend::spool {

class SpoolDrainer;


class Spool : public std::enable_shared_from_this<Spool> {
 public:
  // Opens (or creates) the spool of the storage `storage_name` on `bucket`;
  // its commits run on `disk` (the volume's), or a thread of its own.
  static Result<std::shared_ptr<Spool>> open(const SpoolSettings& settings, std::string storage_name,
                                             std::string bucket, SharedDiskThread disk = nullptr);
  // Writes a warn record when entries remain for the next start.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Durable on return: the put or delete of `object_name` is in the file,
  // synced. Refused when it would pass max_bytes.
  asio::awaitable<Status> append(std::string object_name, const Sample& sample);
  // The entry `seq`, none when it is gone (uploaded or superseded).
  asio::awaitable<Result<std::optional<StoredOp>>> read(std::int64_t seq);
  // Removes the entry once its upload is done or given up.
  asio::awaitable<Status> remove(std::int64_t seq);
  // Drops every entry of this bucket that is not being uploaded; blocks.
  Status discard_bucket_entries();

  // Starts uploading through `bucket` on `executor`; stop_draining lets the
  // uploads in flight end and starts no further one. With `set_up_first`
  // (the storage's reuse_bucket), the bucket's set-up is completed before
  // the first upload.
  Status start_draining(std::shared_ptr<const Bucket> bucket, asio::any_io_executor executor,
                        std::optional<bool> set_up_first = std::nullopt);
  void stop_draining();

  SpoolIndex& index() { return index_; }
  const SpoolIndex& index() const { return index_; }
  const std::string& storage_name() const { return storage_name_; }
  const std::string& bucket() const { return bucket_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  const std::string& database_path() const { return store_->database_path(); }
  std::uint64_t commits() const { return store_->commits(); }
  // {"entries", "bytes", "oldest_entry_age_s"} for the storage's status.
  nlohmann::json depth_status() const;
  // False from a creation that met the store away until the drainer has set
  // the bucket up; nothing is uploaded before.
  bool bucket_set_up() const { return bucket_set_up_.load(); }
  void mark_bucket_set_up() { bucket_set_up_ = true; }

 private:
  Spool(std::unique_ptr<SpoolStore> store, std::uint64_t max_bytes, std::string storage_name,
        std::string bucket);
  // Runs `work` in the next group commit and waits for its outcome.
  asio::awaitable<Status> transact(SpoolStore::Work work, std::function<void(const Status&)> on_commit);
  void notify_drainer();

  std::unique_ptr<SpoolStore> store_;
  SpoolIndex index_;
  const std::uint64_t max_bytes_;
  const std::string storage_name_;
  const std::string bucket_;
  std::atomic<bool> bucket_set_up_{true};
  std::mutex drainer_mutex_;
  std::shared_ptr<SpoolDrainer> drainer_;
};

}  // namespace kb::backend::spool
