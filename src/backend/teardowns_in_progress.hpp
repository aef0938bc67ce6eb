#pragma once
// The teardowns of this process that are still running, by bucket. A
// storage created on a bucket whose teardown runs waits for it to end:
// otherwise the teardown's later pages would list, and delete, what the new
// storage writes, and then the bucket itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "src/backend/bucket.hpp"

namespace kb::backend {

class TeardownsInProgress {
 public:
  // The one instance; it lives as long as the process.
  static TeardownsInProgress& instance() noexcept;

  // Endpoint and bucket name: the same name on another store is another bucket.
  static std::string identity(const Bucket& bucket);

  // Counts a teardown of `identity` in; may throw std::bad_alloc.
  void begin(const std::string& identity);
  void end(const std::string& identity) noexcept;
  // True once no teardown of `identity` runs; false when one still runs after `limit`.
  bool wait_until_none(const std::string& identity, std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, std::size_t> running_;
};

}  // namespace kb::backend
