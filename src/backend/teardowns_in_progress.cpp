#include "src/backend/teardowns_in_progress.hpp"

#include <new>

#include <fmt/format.h>

namespace kb::backend {

TeardownsInProgress& TeardownsInProgress::instance() noexcept {
  // Never destroyed, as a closing task may end after static destructors
  // ran; built in place, as its making must not fail for want of memory.
  alignas(TeardownsInProgress) static unsigned char place[sizeof(TeardownsInProgress)];
  static TeardownsInProgress* const registry = new (place) TeardownsInProgress();
  return *registry;
}

std::string TeardownsInProgress::identity(const Bucket& bucket) {
  const s3::Endpoint& e = bucket.wire->endpoint();
  return fmt::format("{}://{}:{}{}/{}", e.scheme, e.host, e.port.value_or(0), e.base_path, bucket.name);
}

void TeardownsInProgress::begin(const std::string& identity) {
  std::lock_guard lock(mutex_);
  ++running_[identity];
}

void TeardownsInProgress::end(const std::string& identity) noexcept {
  std::lock_guard lock(mutex_);
  auto entry = running_.find(identity);
  if (entry == running_.end()) return;
  if (--entry->second == 0) running_.erase(entry);
  ended_.notify_all();
}

bool TeardownsInProgress::wait_until_none(const std::string& identity, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return !running_.contains(identity); });
}

}  // namespace kb::backend
