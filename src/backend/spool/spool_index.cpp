/*
 * Keeps the in-memory account of the spool under one mutex: entries ordered by sequence number, a
 * record for each name of the entry that waits and the one being uploaded, and the bytes held and
 * reserved. A write goes through reserve, next_seq and supersedable, then committed; an upload
 * starts in take_next and ends in finished or failed. A name's record exists only while it points
 * to a live entry, because latest and latest_all dereference it unchecked.
 */
#include "src/backend/spool/spool_index.hpp"

namespace kb::backend::spool {

void SpoolIndex::restore(std::vector<EntryMeta> entries) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries) {
    next_seq_ = std::max(next_seq_, e.seq + 1);
    // Writes of one name committed together are all kept: the newest is what
    // queries see, the older ones are uploaded first, in order.
    names_[e.object_name].waiting = e.seq;
    bytes_ += e.bytes;
    const std::int64_t seq = e.seq;
    entries_.emplace(seq, Entry{std::move(e)});
  }
}

bool SpoolIndex::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Held and reserved bytes count together, and the limit itself is allowed: with a maximum of
  // 100, 60 held and 30 reserved, 10 more pass and 11 do not.
  if (bytes_ + reserved_ + bytes > max_bytes_) return false;
  reserved_ += bytes;
  return true;
}

void SpoolIndex::unreserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  reserved_ -= std::min(reserved_, bytes);
}

std::int64_t SpoolIndex::next_seq() {
  std::lock_guard lock(mutex_);
  return next_seq_++;
}

std::optional<std::int64_t> SpoolIndex::supersedable(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second.waiting;
}

void SpoolIndex::committed(EntryMeta entry, std::optional<std::int64_t> superseded) {
  std::lock_guard lock(mutex_);
  reserved_ -= std::min(reserved_, entry.bytes);
  if (superseded) {
    auto old = entries_.find(*superseded);
    if (old != entries_.end() && !old->second.in_flight) erase_locked(*superseded);
  }
  // Looked up only now, as erase_locked may have dropped this name's record and a reference taken
  // earlier would dangle.
  auto& name = names_[entry.object_name];
  name.waiting = entry.seq;
  bytes_ += entry.bytes;
  const std::int64_t seq = entry.seq;
  entries_.emplace(seq, Entry{std::move(entry)});
}

std::optional<EntryMeta> SpoolIndex::take_next(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto& [seq, entry] : entries_) {
    if (entry.in_flight || entry.not_before > now) continue;
    auto& name = names_[entry.meta.object_name];
    if (name.in_flight) continue;  // never overtake the upload in flight
    // With 3 and 5 of one name restored, taking 3 leaves `waiting` at 5, so a failed upload of 3
    // is reported as superseded; taking 5 clears it.
    if (name.waiting == seq) name.waiting.reset();
    name.in_flight = seq;
    entry.in_flight = true;
    ++in_flight_;
    return entry.meta;
  }
  return std::nullopt;
}

// The caller holds mutex_. An unknown seq changes nothing, so finishing an entry twice has no
// further effect.
void SpoolIndex::erase_locked(std::int64_t seq) {
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  auto name = names_.find(it->second.meta.object_name);
  if (name != names_.end()) {
    if (name->second.in_flight == seq) name->second.in_flight.reset();
    if (name->second.waiting == seq) name->second.waiting.reset();
    if (!name->second.in_flight && !name->second.waiting) names_.erase(name);
  }
  if (it->second.in_flight) --in_flight_;
  bytes_ -= std::min(bytes_, it->second.meta.bytes);
  entries_.erase(it);
}

void SpoolIndex::finished(std::int64_t seq) {
  std::lock_guard lock(mutex_);
  erase_locked(seq);
}

// Expects an entry that take_next marked; for another one the in_flight_ count would drop without
// an upload having ended.
bool SpoolIndex::failed(std::int64_t seq, Clock::time_point not_before) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(seq);
  if (it == entries_.end()) return false;
  auto& name = names_[it->second.meta.object_name];
  // The entry stays marked as in flight, so take_next cannot hand it out again before the caller
  // calls finished().
  if (name.waiting && *name.waiting != seq) return true;
  name.in_flight.reset();
  name.waiting = seq;
  it->second.in_flight = false;
  it->second.not_before = not_before;
  --in_flight_;
  return false;
}

std::optional<Clock::time_point> SpoolIndex::next_retry() const {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> earliest;
  for (const auto& [seq, entry] : entries_) {
    // A default time point marks an entry that has never failed and is ready at once, not one
    // waiting for a retry.
    if (entry.in_flight || entry.not_before == Clock::time_point{}) continue;
    if (!earliest || entry.not_before < *earliest) earliest = entry.not_before;
  }
  return earliest;
}

std::optional<LatestOp> SpoolIndex::latest(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  const std::int64_t seq = it->second.waiting ? *it->second.waiting : *it->second.in_flight;
  return LatestOp{seq, name, entries_.at(seq).meta.is_put};
}

std::vector<LatestOp> SpoolIndex::latest_all() const {
  std::lock_guard lock(mutex_);
  std::vector<LatestOp> out;
  out.reserve(names_.size());
  for (const auto& [name, state] : names_) {
    const std::int64_t seq = state.waiting ? *state.waiting : *state.in_flight;
    out.push_back(LatestOp{seq, name, entries_.at(seq).meta.is_put});
  }
  return out;
}

SpoolDepth SpoolIndex::depth() const {
  std::lock_guard lock(mutex_);
  SpoolDepth d{entries_.size(), bytes_, std::nullopt};
  // The first in acknowledgement order is the oldest, unless the clock was set back.
  if (!entries_.empty()) d.oldest_created_ms = entries_.begin()->second.meta.created_ms;
  return d;
}

std::size_t SpoolIndex::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void SpoolIndex::discard_waiting() {
  std::lock_guard lock(mutex_);
  // Collected first, because erase_locked removes from the map that the loop walks.
  std::vector<std::int64_t> waiting;
  for (const auto& [seq, entry] : entries_) {
    if (!entry.in_flight) waiting.push_back(seq);
  }
  for (std::int64_t seq : waiting) erase_locked(seq);
}

}  // namespace kb::backend::spool
