#pragma once
// The teardowns of this process that are still running, by bucket. A
// storage created on a bucket whose teardown runs waits for it to end:
// otherwise the teardown's later pages would list, and delete, what the new
// storage writes, and then the bucket itself. The wait holds no thread: the
// creation is resumed on its executor by the teardown's end or its bound.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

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
  asio::awaitable<bool> until_none(std::string identity, std::chrono::milliseconds limit);

  struct Waiter;

 private:
  // False when none runs: there is nothing to wait for. A waiter is in at
  // most once; once its wait returns it is in no more, as it must not
  // outlive its executor.
  bool add_waiter(const std::string& identity, const std::shared_ptr<Waiter>& waiter);
  void remove_waiter(const std::string& identity, const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::map<std::string, std::size_t> running_;
  std::multimap<std::string, std::shared_ptr<Waiter>> waiters_;  // woken when their count ends
};

}  // namespace kb::backend
