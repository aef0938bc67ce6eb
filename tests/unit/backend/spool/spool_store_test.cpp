/*
 * Runs the spool store on real temporary directories and checks that committed entries survive,
 * that waiting writes share commits, and that held locks, damaged files and refused writes end in
 * precise errors. A test hands a work function to submit(), which runs it in a transaction and
 * passes the outcome to a callback; run() turns that into a blocking call. hold_a_commit() parks
 * one transaction so that later submits pile up behind it, which makes batching and turn order
 * predictable. A directory admits one live store at a time, so a test must release the store
 * before it reopens the directory.
 */
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include "src/backend/spool/spool_store.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::backend::spool {
namespace {

using namespace std::string_literals;

// Binary mode keeps the bytes exact for before-and-after comparisons. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `bytes` is what the caller states, not measured from any payload. The creation time follows from
// the sequence number, so seq 4 gives 4000 ms.
EntryMeta meta(std::int64_t seq, std::string name, std::uint64_t bytes = 0, bool is_put = true) {
  return EntryMeta{seq, "bkt", std::move(name), is_put, bytes, 1000 * seq};
}

// Submits `work` and waits for its outcome.
Status run(SpoolStore& store, SpoolStore::Work work) {
  // The callback holds `done` by reference, so this function may not return before the callback
  // has run; get() waits for that. Calling it on a store parked by hold_a_commit() blocks for good
  // if the same thread is to release it.
  std::promise<Status> done;
  auto outcome = done.get_future();
  store.submit(std::move(work), [&done](Status s) { done.set_value(std::move(s)); });
  return outcome.get();
}

SpoolStore::Work append_work(EntryMeta m, std::string encoding, std::vector<std::string> slices) {
  // The work runs after this function has returned, so it owns its strings. The spans are built
  // inside the lambda because they only point into those strings.
  return [m = std::move(m), encoding = std::move(encoding), slices = std::move(slices)](SpoolStore::Txn& txn) {
    std::vector<std::span<const std::uint8_t>> spans;
    for (const auto& s : slices) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return txn.append(m, encoding, spans);
  };
}

// An absent entry is no error: the work succeeds and the result is empty. Only a failed
// transaction trips the expectation below.
std::optional<StoredOp> read(SpoolStore& store, std::int64_t seq) {
  std::optional<StoredOp> out;
  auto status = run(store, [&](SpoolStore::Txn& txn) -> Status {
    auto found = txn.read(seq);
    KB_TRY(found);
    out = std::move(*found);
    return {};
  });
  EXPECT_TRUE(status) << status.error().to_string();
  return out;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SpoolStore, CommittedEntriesSurviveAReopenByteForByte) {
  test::TempDir dir;
  {
    // The enclosing block ends this store before the reopen, which would otherwise be refused
    // because the directory is still locked.
    auto store = SpoolStore::open(dir.path());
    ASSERT_TRUE(store) << store.error().to_string();
    // Several slices make one payload; an empty one and an empty encoding stay empty.
    ASSERT_TRUE(run(**store, append_work(meta(1, "a/b", 9), "text/plain;charset=utf-8", {"abc", "", "\0\xff\n"s})));
    ASSERT_TRUE(run(**store, append_work(meta(2, "/x", 2), "", {})));
    ASSERT_TRUE(run(**store, append_work(meta(3, "gone", 4, false), "", {})));
    // Removal goes by sequence number. Entry 4 then takes the same object name as the removed
    // entry 1 and must still be there after the reopen.
    ASSERT_TRUE(run(**store, [](SpoolStore::Txn& txn) { return txn.remove(1); }));
    ASSERT_TRUE(run(**store, append_work(meta(4, "a/b", 5), "x", {"later"})));
  }
  auto store = SpoolStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().to_string();
  auto entries = (*store)->load();
  ASSERT_TRUE(entries) << entries.error().to_string();
  // Entries 2, 3 and 4 remain and come back in sequence order. load() brings their metadata; the
  // payloads are fetched one by one with read().
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].seq, 2);
  EXPECT_EQ((*entries)[1].object_name, "gone");
  EXPECT_FALSE((*entries)[1].is_put);
  EXPECT_EQ((*entries)[2].seq, 4);
  EXPECT_EQ((*entries)[2].created_ms, 4000);
  EXPECT_EQ((*entries)[2].bucket, "bkt");

  auto first = read(**store, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->payload), "later");
  EXPECT_EQ(first->encoding, "x");
  auto empty = read(**store, 2);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_EQ(empty->encoding, "");
  EXPECT_FALSE(read(**store, 1));  // removed
}

TEST(SpoolStore, SlicesAreJoinedInOrder) {
  test::TempDir dir;
  auto store = SpoolStore::open(dir.path());
  ASSERT_TRUE(store);
  // The `s` suffix keeps all four bytes; as a plain C string the literal would end at its leading
  // NUL. With "ab" and "cdef" the payload has 2 + 4 + 0 + 4 = 10 bytes.
  const std::string binary = "\0\x01\xfe\xff"s;
  ASSERT_TRUE(run(**store, append_work(meta(7, "k", 10), "e", {"ab", binary, "", "cdef"})));
  auto op = read(**store, 7);
  ASSERT_TRUE(op);
  EXPECT_EQ(text(op->payload), "ab" + binary + "cdef");
}

// Submits a write whose commit waits until the promise returned is set, and
// returns once that commit runs.
std::promise<void> hold_a_commit(SpoolStore& store) {
  // The latch is shared because the work still uses it after this function may have returned.
  std::promise<void> release;
  auto running = std::make_shared<std::latch>(1);
  store.submit(
      [running, released = release.get_future().share()](SpoolStore::Txn& txn) {
        running->count_down();
        released.wait();
        // No test stores an entry with seq 0, so the parked commit leaves the data of the tests
        // alone.
        return txn.remove(0);
      },
      nullptr);
  // Without this wait, writes submitted next could join the same transaction as the parked work,
  // and the commit counts would vary.
  running->wait();
  return release;
}

TEST(SpoolStore, WritesQueuedDuringACommitShareTheNext) {
  test::TempDir dir;
  auto store = SpoolStore::open(dir.path());
  ASSERT_TRUE(store);
  // Declared after the store, so an early return destroys the promise first. That makes the future
  // ready and lets the parked work end before the store is released.
  std::promise<void> release = hold_a_commit(**store);
  // The parked transaction has not committed yet, so it counts towards the difference taken at the
  // end.
  const std::uint64_t before = (*store)->commits();
  constexpr int kWrites = 200;
  std::vector<std::future<Status>> outcomes;
  std::vector<std::shared_ptr<std::promise<Status>>> promises;
  for (int i = 1; i <= kWrites; ++i) {
    auto p = std::make_shared<std::promise<Status>>();
    outcomes.push_back(p->get_future());
    (*store)->submit(append_work(meta(i, "n" + std::to_string(i), 1), "", {"v"}),
                     [p](Status s) { p->set_value(std::move(s)); });
    promises.push_back(std::move(p));
  }
  release.set_value();
  for (auto& o : outcomes) EXPECT_TRUE(o.get());
  // The blocked transaction, then one for all 200.
  EXPECT_EQ((*store)->commits() - before, 2u);
  auto entries = (*store)->load();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kWrites));
}

// Stores of one disk thread take turns: one commit of one, then the next
// that waits; each turn commits all that store's waiting writes at once.
TEST(SpoolStore, StoresOfOneDiskThreadTakeTurnsEachWithOneCommitForWhatWaits) {
  auto disk = DiskThread::create();
  ASSERT_TRUE(disk) << disk.error().to_string();
  test::TempDir dir_a, dir_b, dir_idle;
  auto a = SpoolStore::open(dir_a.path(), *disk);
  auto b = SpoolStore::open(dir_b.path(), *disk);
  auto idle = SpoolStore::open(dir_idle.path(), *disk);
  ASSERT_TRUE(a && b && idle);
  std::promise<void> release = hold_a_commit(**a);
  // A store released while another's commit runs goes at once.
  auto idle_gone = std::async(std::launch::async, [&] { idle->reset(); });
  // The reset runs on a thread of its own, so a release that waits behind the parked commit shows
  // up as a timeout here.
  EXPECT_EQ(idle_gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  constexpr int kWrites = 100;
  std::mutex order_mutex;
  std::string order;  // 'a' or 'b' per completed write
  std::vector<std::future<Status>> outcomes;
  auto submit = [&](SpoolStore& store, char which, int i) {
    auto p = std::make_shared<std::promise<Status>>();
    outcomes.push_back(p->get_future());
    store.submit(append_work(meta(i, "n" + std::to_string(i), 1), "", {"v"}), [&, which, p](Status s) {
      {
        std::lock_guard lock(order_mutex);
        order += which;
      }
      // Set after the letter is recorded: once all the outcomes are in, `order` is complete and
      // can be read without the lock.
      p->set_value(std::move(s));
    });
  };
  // a had its turn first, so b's writes, queued later, come before a's next turn.
  for (int i = 1; i <= kWrites; ++i) submit(**a, 'a', i);
  for (int i = 1; i <= kWrites; ++i) submit(**b, 'b', i);
  const std::uint64_t a_before = (*a)->commits(), b_before = (*b)->commits();
  release.set_value();
  for (auto& o : outcomes) EXPECT_TRUE(o.get());
  // The parked work has no callback and so adds no letter. What follows it is b's batch of 100,
  // then a's batch of 100.
  EXPECT_EQ(order, std::string(kWrites, 'b') + std::string(kWrites, 'a'));
  EXPECT_EQ((*a)->commits() - a_before, 2u);  // the blocked one, then all its waiting writes
  EXPECT_EQ((*b)->commits() - b_before, 1u);
}

// Each store's release finishes its own queued writes, whichever goes first,
// while the other store still writes.
TEST(SpoolStore, StoresOfOneDiskThreadAreReleasedInAnyOrderWithTheirWritesDurable) {
  // Releasing the first and the second opened store are both tried, as neither may depend on the
  // other to keep the disk thread going.
  for (const bool first_a : {true, false}) {
    SCOPED_TRACE(first_a ? "a first" : "b first");
    test::TempDir dir_a, dir_b;
    {
      auto disk = DiskThread::create();
      ASSERT_TRUE(disk);
      auto a = SpoolStore::open(dir_a.path(), *disk);
      // The test gives its own handle away here, so the stores alone hold the disk thread from now
      // on.
      auto b = SpoolStore::open(dir_b.path(), std::move(*disk));
      ASSERT_TRUE(a && b);
      std::atomic<bool> stop{false};
      std::atomic<int> other_writes{0};
      auto& going = first_a ? *a : *b;
      auto& staying = first_a ? *b : *a;
      std::thread other([&] {
        // run() waits for each write, so this loop has at most one write in flight and keeps the
        // disk thread busy until `stop` is set.
        for (int i = 1; !stop; ++i) {
          if (run(*staying, append_work(meta(i, "s" + std::to_string(i), 1), "", {"v"}))) ++other_writes;
        }
      });
      // No callback is passed, so nothing here reports a lost write; the count of 50 after the
      // reopen is the check.
      for (int i = 1; i <= 50; ++i) going->submit(append_work(meta(i, "g" + std::to_string(i), 1), "", {"v"}), nullptr);
      // The release has to commit what is still queued before it returns, with the other store's
      // writes coming in between.
      going.reset();
      stop = true;
      // Joined before the block ends, because the thread still uses the store that stays.
      other.join();
      EXPECT_GT(other_writes.load(), 0);
    }
    auto reopened = SpoolStore::open((first_a ? dir_a : dir_b).path());
    ASSERT_TRUE(reopened);
    auto entries = (*reopened)->load();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 50u);
  }
}

// Two busy stores on one disk thread, each with writers in flight: both
// finish, each grouping its writes.
TEST(SpoolStore, TwoBusyStoresOfOneDiskThreadBothCommitInGroups) {
  auto disk = DiskThread::create();
  ASSERT_TRUE(disk);
  test::TempDir dir_a, dir_b;
  auto a = SpoolStore::open(dir_a.path(), *disk);
  auto b = SpoolStore::open(dir_b.path(), *disk);
  ASSERT_TRUE(a && b);
  constexpr int kWriters = 16, kEach = 25;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (SpoolStore* store : {a->get(), b->get()}) {
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, store, w] {
        for (int i = 0; i < kEach; ++i) {
          // Gives each writer its own range within a store: writer 0 takes 1 to 25, writer 15
          // takes 376 to 400. A shared number would make an append fail as a duplicate.
          const int seq = w * kEach + i + 1;
          if (!run(*store, append_work(meta(seq, "n" + std::to_string(seq), 1), "", {"v"}))) ++failed;
        }
      });
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (SpoolStore* store : {a->get(), b->get()}) {
    auto entries = store->load();
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kWriters * kEach));
    // Each store took 400 writes, so fewer than 400 commits means that at least one commit carried
    // several of them.
    EXPECT_LT(store->commits(), static_cast<std::uint64_t>(kWriters * kEach));
  }
}

TEST(SpoolStore, AFailedWriteUndoesOnlyItselfInItsBatch) {
  test::TempDir dir;
  auto store = SpoolStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(**store, append_work(meta(1, "a", 1), "", {"1"})));
  // Parks the store so that the three works below wait together and run in one batch, in the order
  // they are submitted.
  std::promise<void> release = hold_a_commit(**store);
  std::promise<Status> dup, good;
  // Both a change and then a failure in one work: the change is undone with it.
  (*store)->submit(
      [](SpoolStore::Txn& txn) -> Status {
        // Both steps of this work take effect, so number 5 is already taken when "dup" asks for it
        // in the same batch.
        auto removed = txn.remove(1);
        KB_TRY(removed);
        return txn.append(meta(5, "b", 1), "", {});
      },
      nullptr);
  (*store)->submit(append_work(meta(5, "dup", 1), "", {"x"}), [&](Status s) { dup.set_value(std::move(s)); });
  (*store)->submit(append_work(meta(6, "c", 1), "", {"y"}), [&](Status s) { good.set_value(std::move(s)); });
  release.set_value();
  auto dup_outcome = dup.get_future().get();
  ASSERT_FALSE(dup_outcome);
  EXPECT_NE(dup_outcome.error().to_string().find("could not be written"), std::string::npos)
      << dup_outcome.error().to_string();
  // This write comes after the refused one in the batch and must not be rolled back with it.
  EXPECT_TRUE(good.get_future().get());
  auto entries = (*store)->load();
  ASSERT_TRUE(entries);
  std::vector<std::int64_t> seqs;
  for (const auto& e : *entries) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{5, 6}));  // 1 removed, "b" at 5, "dup" refused
  EXPECT_EQ((*entries)[0].object_name, "b");
}

TEST(SpoolStore, ASecondOpenOfTheDirectoryIsRefusedInThisProcessAndAnother) {
  test::TempDir dir;
  auto first = SpoolStore::open(dir.path());
  ASSERT_TRUE(first);
  auto second = SpoolStore::open(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with(
      "Spool directory '" + dir.path() + "' is in use by another storage (its lock '" + dir.path() +
      "/spool.lock' is held)"))
      << second.error().to_string();
  // Another process sees the same lock.
  const std::string lock = dir.path() + "/spool.lock";
  // `flock -n` gives up at once with a nonzero status if the lock is held. A missing tool would
  // also give nonzero, but then the same command could not succeed after the reset below.
  EXPECT_NE(std::system(("flock -n " + lock + " true").c_str()), 0);
  first->reset();
  EXPECT_EQ(std::system(("flock -n " + lock + " true").c_str()), 0);
  EXPECT_TRUE(SpoolStore::open(dir.path()));
}

// Writes a valid spool with one entry, so that its file can be damaged.
std::string valid_spool_file(const test::TempDir& dir) {
  auto store = SpoolStore::open(dir.path());
  EXPECT_TRUE(store);
  EXPECT_TRUE(run(**store, append_work(meta(1, "a", 4000), "", {std::string(4000, 'x')})));
  // Released before the file is read, so that the caller can damage it and open the directory
  // again without meeting this store's lock.
  store->reset();
  return read_file(dir.path() + "/" + kDatabaseFile);
}

// Goes straight to SQLite, past the store's own checks, and creates the file if there is none. A
// failed assertion here returns from this helper only, not from the test.
void write_sqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(SpoolStore, ADamagedFileIsRefusedNamingItAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const test::TempDir&, const std::string& path)> damage;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const test::TempDir& d, const std::string&) { d.write(kDatabaseFile, "not a database at all, really"); },
       "is damaged: it is not an SQLite database"},
      {"truncated",
       [](const test::TempDir& d, const std::string& path) {
         // Keeps the start of the file, so it still looks like an SQLite database and is told
         // apart from garbage. A file of 16384 bytes, for example, would be cut to 8192 + 100 =
         // 8292.
         std::string whole = valid_spool_file(d);
         d.write(kDatabaseFile, whole.substr(0, whole.size() / 2 + 100));
         // A write-ahead log left beside the file could supply the missing pages and hide the cut.
         // Removing one that does not exist is no error.
         std::filesystem::remove(path + "-wal");
       },
       "is damaged: it is cut short"},
      {"another program's database",
       [](const test::TempDir&, const std::string& path) { write_sqlite(path, "CREATE TABLE t(x);"); },
       "is damaged: it is an SQLite database of another program"},
      {"a newer version",
       [](const test::TempDir& d, const std::string& path) {
         valid_spool_file(d);
         // Only the version number changes; the tables stay valid, so the refusal must come from
         // the version check.
         write_sqlite(path, "PRAGMA user_version=2;");
       },
       "was written by a newer version (format 2, this one reads up to 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.path() + "/" + kDatabaseFile;
    c.damage(dir, path);
    // Taken after the damage and before the open, so the comparison below shows whether the
    // refused open changed a single byte.
    const std::string before = read_file(path);
    auto store = SpoolStore::open(dir.path());
    ASSERT_FALSE(store);
    const std::string error = store.error().to_string();
    EXPECT_TRUE(error.starts_with("Spool file '" + path + "' ")) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_NE(error.find("it was left as it is"), std::string::npos) << error;
    EXPECT_EQ(read_file(path), before);
    // The refusal let go of the lock: a repaired spool can be opened.
    EXPECT_EQ(std::system(("flock -n " + dir.path() + "/spool.lock true").c_str()), 0);
  }
}

TEST(SpoolStore, ADiskThatRefusesAWriteFailsItAndKeepsWhatWasCommitted) {
  test::TempDir dir;
  auto store = SpoolStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(run(**store, append_work(meta(1, "kept", 5), "", {"kept!"})));
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  // The default action of SIGXFSZ would end the process, which is why it is ignored while the
  // limit is in force.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // 256 KiB leaves room for the small entry but not for the 1 MiB payload. Only the soft limit is
  // lowered, so it can be raised again without privileges.
  tight.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  Status refused = run(**store, append_work(meta(2, "big", 1 << 20), "", {std::string(1 << 20, 'b')}));
  // The limit holds for the whole process, so it is lifted before the outcome is checked: a failed
  // assertion there would otherwise leave later tests under it.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Spool file '" + dir.path() + "/spool.db' could not be written: "))
      << refused.error().to_string();
  // Still usable, and a reopen finds exactly what was committed.
  ASSERT_TRUE(run(**store, append_work(meta(3, "after", 1), "", {"z"})));
  store->reset();
  auto reopened = SpoolStore::open(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto entries = (*reopened)->load();
  ASSERT_TRUE(entries);
  // The refused entry 2 must leave no trace, while the entries committed before and after it are
  // both found.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].object_name, "kept");
  EXPECT_EQ((*entries)[1].object_name, "after");
}

TEST(SpoolStore, ADirectoryThatCannotBeMadeIsReported) {
  test::TempDir dir;
  const std::string file = dir.write("plain", "x");
  // A path below a plain file can never become a directory, whatever rights the test runs with,
  // root's included.
  auto store = SpoolStore::open(file + "/spool");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().to_string().starts_with("Spool directory '" + file + "/spool' could not be created: "))
      << store.error().to_string();
}

}  // namespace
}  // namespace kb::backend::spool
