#pragma once
// What the spool holds, in memory and without payloads: the order of the
// entries, which are being uploaded, the room left under max_bytes, and the
// latest operation on each name for queries. Thread-safe; no I/O.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/backend/spool/spool_store.hpp"

namespace kb::backend::spool {

using Clock = std::chrono::steady_clock;

struct SpoolDepth {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> oldest_created_ms;  // none when empty
};

// The latest acknowledged operation on one name.
struct LatestOp {
  std::int64_t seq = 0;
  std::string object_name;
  bool is_put = true;
};

class SpoolIndex {
 public:
  explicit SpoolIndex(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // The entries found in the file at start, oldest first; they may exceed
  // max_bytes (a smaller limit than before), which then only refuses puts.
  void restore(std::vector<EntryMeta> entries);

  // Holds room for an operation of `bytes` until it is committed or given
  // up; false when that would pass max_bytes.
  bool reserve(std::uint64_t bytes);
  void unreserve(std::uint64_t bytes);
  // On the disk thread, in commit order: the sequence number of the next
  // entry, and the entry of `name` that it supersedes (one that waits and is
  // not being uploaded).
  std::int64_t next_seq();
  std::optional<std::int64_t> supersedable(const std::string& name) const;
  // Once the entry is durable: its reservation becomes the entry; the
  // superseded one goes unless it was taken for upload since.
  void committed(EntryMeta entry, std::optional<std::int64_t> superseded);

  // The oldest entry that is ready (not waiting for a retry, no upload of its
  // name in flight), marked as in flight.
  std::optional<EntryMeta> take_next(Clock::time_point now);
  // The upload of `seq` reached the bucket, or is given up: the entry goes.
  void finished(std::int64_t seq);
  // The upload failed: true when a later entry of the same name waits, which
  // makes this one superseded (the caller removes it from the file and calls
  // finished); otherwise it is retried from `not_before` on.
  bool failed(std::int64_t seq, Clock::time_point not_before);
  // When the earliest entry waiting for a retry becomes ready; none if none waits.
  std::optional<Clock::time_point> next_retry() const;

  std::optional<LatestOp> latest(const std::string& name) const;
  std::vector<LatestOp> latest_all() const;
  SpoolDepth depth() const;
  std::size_t in_flight() const;
  // Forgets every entry that is not in flight (the bucket is going).
  void discard_waiting();

 private:
  struct Entry {
    EntryMeta meta;
    bool in_flight = false;
    Clock::time_point not_before{};
  };
  struct NameState {
    std::optional<std::int64_t> in_flight;
    std::optional<std::int64_t> waiting;
  };
  void erase_locked(std::int64_t seq);

  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Entry> entries_;  // by seq: the oldest first
  std::unordered_map<std::string, NameState> names_;
  std::uint64_t bytes_ = 0;     // of the entries
  std::uint64_t reserved_ = 0;  // of writes not yet committed
  std::size_t in_flight_ = 0;
  std::int64_t next_seq_ = 1;
};

}  // namespace kb::backend::spool
