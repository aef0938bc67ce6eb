#pragma once
// The spool's file: an SQLite database in WAL mode in the spool directory,
// held under a lock. Its writes are committed on the volume's disk thread:
// each turn of the spool commits every write waiting in one transaction
// (one fsync for many puts in flight).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/zresult.hpp"
#include "src/backend/disk_thread.hpp"

struct sqlite3;

namespace kb::backend::spool {

// What the uploader needs to know of an entry; the payload stays on disk.
struct EntryMeta {
  std::int64_t seq = 0;  // acknowledgement order, unique in the file
  std::string bucket;
  std::string object_name;
  bool is_put = true;
  std::uint64_t bytes = 0;  // payload and name, as counted against max_bytes
  std::int64_t created_ms = 0;  // wall clock, for the age of the oldest entry
};

// An entry read back for an upload or a query.
struct StoredOp {
  bool is_put = true;
  std::string encoding;  // as the put gave it; empty for none
  std::vector<std::uint8_t> payload;
};

// The file names inside the spool directory.
inline constexpr const char* kDatabaseFile = "spool.db";
inline constexpr const char* kLockFile = "spool.lock";
// The file format this build writes; a file of a later one is refused.
inline constexpr int kFormatVersion = 1;

class SpoolStore : private DiskThread::Queue {
 public:
  // One step of a transaction, run on the disk thread.
  class Txn {
   public:
    explicit Txn(sqlite3* db) : db_(db) {}
    Status append(const EntryMeta& meta, std::string_view encoding,
                  const std::vector<std::span<const std::uint8_t>>& payload);
    Status remove(std::int64_t seq);
    Status remove_bucket(std::string_view bucket);
    Result<std::optional<StoredOp>> read(std::int64_t seq);

   private:
    sqlite3* db_;
  };
  using Work = std::function<Status(Txn&)>;
  // Called on the disk thread once the transaction is durable (or failed).
  using Done = std::function<void(Status)>;

  // Creates the directory and the file if needed, takes the lock, and checks
  // that an existing file is a spool this build can read. A damaged file is
  // refused naming it, and left exactly as it is. The writes are committed
  // on `disk`, shared with other spools; on a thread of the store's own
  // without one.
  static Result<std::unique_ptr<SpoolStore>> open(const std::string& directory,
                                                  SharedDiskThread disk = nullptr);
  ~SpoolStore();  // finishes the writes queued, then closes
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // Every entry of the file, oldest first.
  Result<std::vector<EntryMeta>> load();
  // Queues `work`; `done` is told its outcome once the transaction that ran
  // it is committed and synced. Works queued together share that commit; a
  // failed work leaves the others' changes in place.
  void submit(Work work, Done done);

  const std::string& database_path() const { return database_path_; }
  std::uint64_t commits() const;  // transactions committed so far

 private:
  SpoolStore(sqlite3* db, int lock_fd, std::string database_path, SharedDiskThread disk);
  // One group commit of what waits.
  bool run_turn() noexcept override;

  struct Job {
    Work work;
    Done done;
  };
  sqlite3* db_;
  int lock_fd_;
  std::string database_path_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool in_line_ = false;  // waiting for a turn of the disk thread, or in one
  std::uint64_t commits_ = 0;
  SharedDiskThread disk_;
};

}  // namespace kb::backend::spool
