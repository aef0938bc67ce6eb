/*
 * Stores the spool's entries durably in one SQLite file per directory, which a lock file keeps to
 * a single store. open takes the lock, examines the file before changing it, and hands back a
 * store; load then reads the surviving entries before any work is submitted. After that, submit
 * queues jobs and puts the store in the disk thread's line; run_turn commits a whole batch as one
 * transaction and calls each completion with its outcome afterwards. The flag in_line_ ties these
 * together: it is set while a turn is due or running, and the destructor waits for it to clear.
 */
#include "src/backend/spool/spool_store.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include "src/backend/exception_guard.hpp"
#include "src/log/log.hpp"

namespace kb::backend::spool {
namespace {

// "KBSP": tells our file from any other SQLite database.
constexpr std::int32_t kApplicationId = 0x4B425350;
constexpr char kSqliteHeader[] = "SQLite format 3";  // and its NUL: 16 bytes

// Statements are prepared per use: commits are few and large,
// so the parse is small against the fsync it shares.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// sqlite3_errmsg describes the connection's latest call, so this must run before another call is
// made on it.
std::unexpected<Error> sqlite_failure(sqlite3* db, std::string_view what) {
  return KB_FAIL("Spool file '{}' could not be {}: {}", sqlite3_db_filename(db, "main"), what,
                 sqlite3_errmsg(db));
}

Status exec(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_failure(db, what);
  return {};
}

Result<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) return sqlite_failure(db, "read");
  return sqlite3_column_int64(st.get(), 0);
}

// A new directory entry is durable only once its directory is synced.
Status sync_directory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return KB_FAIL("Spool directory '{}' could not be synced: {}", directory, std::strerror(err));
  }
  ::close(fd);
  return {};
}

// The caller owns the returned descriptor, and the lock lasts until it is closed. The lock is
// tried without waiting, so a directory in use is reported at once.
Result<int> take_lock(const std::string& directory) {
  const std::string path = directory + "/" + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return KB_FAIL("Spool lock '{}' could not be opened: {}", path, std::strerror(errno));
  // flock belongs to the open file, so a second storage of this same process
  // is refused as surely as one of another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return KB_FAIL("Spool directory '{}' is in use by another storage (its lock '{}' is held)",
                     directory, path);
    }
    return KB_FAIL("Spool lock '{}' could not be taken: {}", path, std::strerror(err));
  }
  return fd;
}

// An existing file must look like SQLite before SQLite may write to it: a
// file of any other kind is reported, never turned into a fresh database.
Status check_header(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0) return {};  // absent, or created and never written: a fresh spool
  std::ifstream in(path, std::ios::binary);
  unsigned char header[100] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // A file shorter than the 100-byte header makes the read fail and is reported here too.
  if (!in || std::memcmp(header, kSqliteHeader, sizeof kSqliteHeader) != 0) {
    return KB_FAIL("Spool file '{}' is damaged: it is not an SQLite database; it was left as it is",
                   path);
  }
  // A file cut short reads as zeros past its end, which a quick check may
  // not notice: the header's own page count is compared with the size.
  auto be = [&](int at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | header[at + i];
    return v;
  };
  std::uint64_t page_size = be(16, 2);
  // 65536 does not fit the two-byte field, so the format stores it as 1.
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = be(28, 4);
  // The page count holds only if the change counter at 24 matches the copy at 92 made when the
  // count was written. With 3 pages of 4096, a file of 8192 bytes is less than 12288 and is
  // refused; a longer file passes.
  const bool count_is_valid = pages != 0 && be(24, 4) == be(92, 4);
  if (count_is_valid && size < pages * page_size) {
    return KB_FAIL(
        "Spool file '{}' is damaged: it is cut short ({} bytes of {}); it was left as it is", path,
        size, pages * page_size);
  }
  return {};
}

// The checks come before the switch to WAL, which already writes to the file, so a database of
// another program or a newer format is turned away first.
Status check_and_prepare(sqlite3* db, const std::string& path) {
  auto damaged = [&](std::string_view why) {
    return KB_FAIL("Spool file '{}' is damaged: {}; it was left as it is", path, why);
  };
  auto app = pragma_int(db, "PRAGMA application_id");
  if (!app) return damaged(sqlite3_errmsg(db));
  auto version = pragma_int(db, "PRAGMA user_version");
  if (!version) return damaged(sqlite3_errmsg(db));
  auto tables = pragma_int(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return damaged(sqlite3_errmsg(db));
  // All three must be zero: a database of another program may leave its application id and version
  // at zero but still have tables.
  const bool fresh = *app == 0 && *version == 0 && *tables == 0;
  if (!fresh) {
    if (*app != kApplicationId) return damaged("it is an SQLite database of another program");
    if (*version > kFormatVersion) {
      return KB_FAIL(
          "Spool file '{}' was written by a newer version (format {}, this one reads up to {}); "
          "it was left as it is",
          path, *version, kFormatVersion);
    }
    Statement check(db, "PRAGMA quick_check(1)");
    if (!check.ok() || sqlite3_step(check.get()) != SQLITE_ROW) return damaged(sqlite3_errmsg(db));
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
    if (verdict == nullptr || std::strcmp(verdict, "ok") != 0) {
      return damaged(verdict ? verdict : "its check gave no answer");
    }
  }
  // The journal mode cannot change to WAL inside a transaction, so this comes before the BEGIN
  // below.
  auto mode = exec(db, "PRAGMA journal_mode=WAL", "opened in WAL mode");
  KB_TRY(mode);
  // FULL: in WAL mode, the commit is synced before it is reported.
  auto sync = exec(db, "PRAGMA synchronous=FULL", "set to synchronous writes");
  KB_TRY(sync);
  if (fresh) {
    // One transaction, so a crash midway leaves the file fresh again for the next start. The id
    // repeats kApplicationId in decimal (0x4B425350 is 1262637904), because the literal cannot use
    // the constant; the two must stay equal.
    auto created = exec(db,
                        "BEGIN IMMEDIATE;"
                        "CREATE TABLE entries(seq INTEGER PRIMARY KEY, bucket TEXT NOT NULL,"
                        " name BLOB NOT NULL, is_put INTEGER NOT NULL, encoding TEXT NOT NULL,"
                        " payload BLOB, bytes INTEGER NOT NULL, created_ms INTEGER NOT NULL);"
                        "PRAGMA application_id=1262637904;"
                        "PRAGMA user_version=1;"
                        "COMMIT;",
                        "created");
    KB_TRY(created);
  }
  return {};
}

}  // namespace

// Inserts the row with a zero-filled payload, then fills it slice by slice, which avoids joining
// the slices in memory. A failure partway leaves an incomplete row, so the job must return the
// error for run_turn to roll its savepoint back.
Status SpoolStore::Txn::append(const EntryMeta& meta, std::string_view encoding,
                               const std::vector<std::span<const std::uint8_t>>& payload) {
  Statement st(db_,
               "INSERT INTO entries(seq, bucket, name, is_put, encoding, payload, bytes, created_ms)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return sqlite_failure(db_, "written");
  std::uint64_t size = 0;
  for (const auto& s : payload) size += s.size();
  sqlite3_bind_int64(st.get(), 1, meta.seq);
  // SQLITE_STATIC makes no copy; meta and encoding outlive the step below.
  sqlite3_bind_text(st.get(), 2, meta.bucket.data(), static_cast<int>(meta.bucket.size()), SQLITE_STATIC);
  sqlite3_bind_blob(st.get(), 3, meta.object_name.data(), static_cast<int>(meta.object_name.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int(st.get(), 4, meta.is_put ? 1 : 0);
  sqlite3_bind_text(st.get(), 5, encoding.data(), static_cast<int>(encoding.size()), SQLITE_STATIC);
  // The slices are written in place into a blob of the right size.
  if (sqlite3_bind_zeroblob64(st.get(), 6, size) != SQLITE_OK) return sqlite_failure(db_, "written");
  sqlite3_bind_int64(st.get(), 7, static_cast<std::int64_t>(meta.bytes));
  sqlite3_bind_int64(st.get(), 8, meta.created_ms);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return sqlite_failure(db_, "written");
  if (size == 0) return {};
  sqlite3_blob* blob = nullptr;
  // seq is the INTEGER PRIMARY KEY and therefore the rowid by which the blob is opened; the 1 asks
  // for write access.
  if (sqlite3_blob_open(db_, "main", "entries", "payload", meta.seq, 1, &blob) != SQLITE_OK) {
    return sqlite_failure(db_, "written");
  }
  int offset = 0;
  for (const auto& s : payload) {
    if (s.empty()) continue;
    if (sqlite3_blob_write(blob, s.data(), static_cast<int>(s.size()), offset) != SQLITE_OK) {
      sqlite3_blob_close(blob);
      return sqlite_failure(db_, "written");
    }
    offset += static_cast<int>(s.size());
  }
  if (sqlite3_blob_close(blob) != SQLITE_OK) return sqlite_failure(db_, "written");
  return {};
}

Status SpoolStore::Txn::remove(std::int64_t seq) {
  Statement st(db_, "DELETE FROM entries WHERE seq = ?");
  if (!st.ok()) return sqlite_failure(db_, "written");
  sqlite3_bind_int64(st.get(), 1, seq);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return sqlite_failure(db_, "written");
  return {};
}

Status SpoolStore::Txn::remove_bucket(std::string_view bucket) {
  Statement st(db_, "DELETE FROM entries WHERE bucket = ?");
  if (!st.ok()) return sqlite_failure(db_, "written");
  sqlite3_bind_text(st.get(), 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return sqlite_failure(db_, "written");
  return {};
}

Result<std::optional<StoredOp>> SpoolStore::Txn::read(std::int64_t seq) {
  Statement st(db_, "SELECT is_put, encoding, payload FROM entries WHERE seq = ?");
  if (!st.ok()) return sqlite_failure(db_, "read");
  sqlite3_bind_int64(st.get(), 1, seq);
  const int rc = sqlite3_step(st.get());
  // A missing row is not an error: the entry may have been uploaded and removed, and look_up then
  // looks again.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return sqlite_failure(db_, "read");
  StoredOp op;
  op.is_put = sqlite3_column_int(st.get(), 0) != 0;
  const auto* enc = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
  op.encoding.assign(enc ? enc : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 2));
  // An empty blob comes back as a null pointer with size 0, which makes an empty range.
  op.payload.assign(data, data + sqlite3_column_bytes(st.get(), 2));
  return op;
}

// The lock comes first, so no other store works on the file during the checks. Until the store
// object exists, each failure path closes what was opened so far; afterwards the destructor does.
Result<std::unique_ptr<SpoolStore>> SpoolStore::open(const std::string& directory, SharedDiskThread disk) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return KB_FAIL("Spool directory '{}' could not be created: {}", directory, ec.message());
  auto lock = take_lock(directory);
  KB_TRY(lock);
  const std::string path = directory + "/" + kDatabaseFile;
  auto fail_unlocked = [&](Error e) {
    ::close(*lock);
    return fail(std::move(e));
  };
  auto header = check_header(path);
  if (!header) return fail_unlocked(std::move(header).error());

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail_unlocked(KB_ZERROR("Spool file '{}' could not be opened: {}", path, why));
  }
  sqlite3_busy_timeout(db, 1000);
  auto prepared = check_and_prepare(db, path);
  // Synced only after SQLite created the file, so that its directory entry is covered.
  if (prepared) prepared = sync_directory(directory);
  if (!prepared) {
    sqlite3_close(db);
    return fail_unlocked(std::move(prepared).error());
  }
  if (!disk) {
    auto own = DiskThread::create();
    if (!own) {
      sqlite3_close(db);
      return fail_unlocked(std::move(own).error());
    }
    disk = std::move(*own);
  }
  try {
    return std::unique_ptr<SpoolStore>(new SpoolStore(db, *lock, path, std::move(disk)));
  } catch (...) {
    // The destructor does not run for an object whose construction threw, so the connection and
    // the lock are still to be closed here.
    sqlite3_close(db);
    return fail_unlocked(KB_ZERROR("Spool file '{}' could not be opened: {}", path, current_exception_text()));
  }
}

SpoolStore::SpoolStore(sqlite3* db, int lock_fd, std::string database_path, SharedDiskThread disk)
    : db_(db), lock_fd_(lock_fd), database_path_(std::move(database_path)), disk_(std::move(disk)) {}

SpoolStore::~SpoolStore() {
  {
    // The writes queued have their turns first; another spool's commit may
    // run meanwhile, this store is out of the line once its own is done.
    std::unique_lock lock(mutex_);
    // A job or completion must not destroy the store: run_turn clears the flag only after they
    // return, so this wait would never end.
    idle_.wait(lock, [this] { return !in_line_; });
  }
  // Closed before the lock is released, so the next holder does not meet this connection still
  // open.
  sqlite3_close(db_);
  ::close(lock_fd_);  // releases the lock
}

// Leaves the payloads in the file and returns the entries by ascending seq, which
// SpoolIndex::restore relies on to find the newest of each name.
Result<std::vector<EntryMeta>> SpoolStore::load() {
  // Called before any work is submitted; the connection serialises its own use anyway.
  Statement st(db_, "SELECT seq, bucket, name, is_put, bytes, created_ms FROM entries ORDER BY seq");
  if (!st.ok()) return sqlite_failure(db_, "read");
  std::vector<EntryMeta> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    EntryMeta m;
    m.seq = sqlite3_column_int64(st.get(), 0);
    const auto* bucket = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
    m.bucket.assign(bucket ? bucket : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)));
    const auto* name = static_cast<const char*>(sqlite3_column_blob(st.get(), 2));
    m.object_name.assign(name ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 2)));
    m.is_put = sqlite3_column_int(st.get(), 3) != 0;
    m.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(st.get(), 4));
    m.created_ms = sqlite3_column_int64(st.get(), 5);
    out.push_back(std::move(m));
  }
  // The loop also ends on an error; without this check a partial list would pass for the whole
  // spool.
  if (rc != SQLITE_DONE) return sqlite_failure(db_, "read");
  return out;
}

void SpoolStore::submit(Work work, Done done) {
  bool get_in_line = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(work), std::move(done)});
    // Only the call that finds the flag clear enters the line; later ones just add to the queue,
    // which a turn takes or checks again before it ends.
    get_in_line = !std::exchange(in_line_, true);
  }
  // Outside the lock, since the turn may start at once and needs mutex_.
  if (get_in_line) disk_->enqueue(*this);
}

std::uint64_t SpoolStore::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

// One commit, and so one sync, covers the whole batch. True means that work arrived meanwhile and
// another turn is needed; in_line_ then stays set.
bool SpoolStore::run_turn() noexcept {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);  // new work queues up for the next turn meanwhile
  }
  std::vector<Status> outcomes;
  outcomes.reserve(batch.size());
  Status begun = exec(db_, "BEGIN IMMEDIATE", "written");
  Txn txn(db_);
  for (auto& job : batch) {
    // If BEGIN failed, no work runs and each job gets that error.
    Status step = begun;
    if (begun) {
      // Each work in a savepoint of its own: one that fails undoes only itself.
      step = exec(db_, "SAVEPOINT work", "written");
      if (step) {
        try {
          step = job.work(txn);
        } catch (...) {
          step = KB_FAIL("Spool file '{}' could not be written: {}", database_path_, current_exception_text());
        }
      }
      (void)exec(db_, step ? "RELEASE work" : "ROLLBACK TO work; RELEASE work", "written");
    }
    outcomes.push_back(std::move(step));
  }
  if (begun) {
    Status committed = exec(db_, "COMMIT", "written");
    if (!committed) {
      (void)exec(db_, "ROLLBACK", "written");
      // Nothing of the batch was kept, so even jobs whose work succeeded report the failure.
      for (auto& o : outcomes) o = committed;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++commits_;
  }
  // Runs after the commit and without the lock, so a completion may submit more: in_line_ is still
  // set, so that only queues the job, and the check below finds it.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (batch[i].done) batch[i].done(std::move(outcomes[i]));
    } catch (...) {
      // A completion that cannot run must not stop the disk thread.
    }
  }
  // Destroys the jobs and what they captured while the destructor still has to wait.
  batch.clear();
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) return true;
  in_line_ = false;
  // Notified under the lock: the destructor may free the store the moment it sees the flag.
  idle_.notify_all();
  return false;
}

}  // namespace kb::backend::spool
