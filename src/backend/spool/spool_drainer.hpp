#pragma once
// Uploads a spool's entries: the oldest ready entry first, several at once,
// never two of one name at once; a failed upload stays and is tried again
// after a pause, a refusal that no retry mends is dropped with a warning.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "model/zresult.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/spool/spool_index.hpp"

namespace kb::backend {
struct Bucket;
}

namespace kb::backend::spool {

class Spool;

// Whether a failed upload is worth trying again: a refusal by the store
// that its retries could not mend (access denied, a bad request) is not.
bool upload_failure_is_permanent(const Error& error);
// The pause after `failures` failed uploads in a row (1 for the first).
std::chrono::milliseconds retry_pause(unsigned failures);

class SpoolDrainer : public std::enable_shared_from_this<SpoolDrainer> {
 public:
  // With `set_up_first` (the storage's reuse_bucket), the bucket is set up,
  // again and again after a pause as uploads are, before any upload starts.
  static Result<std::shared_ptr<SpoolDrainer>> start(std::shared_ptr<Spool> spool,
                                                     std::shared_ptr<const Bucket> bucket,
                                                     asio::any_io_executor executor,
                                                     std::optional<bool> set_up_first = std::nullopt);
  SpoolDrainer(std::shared_ptr<Spool> spool, std::shared_ptr<const Bucket> bucket,
               asio::any_io_executor executor, std::optional<bool> set_up_first);
  // New entries, or an upload ended: look for work. Any thread.
  void notify();
  // No further upload starts; those in flight end by their deadline. Any thread.
  void stop();

 private:
  asio::awaitable<void> dispatch();
  asio::awaitable<void> set_up_bucket(bool reuse_bucket);
  // Waits `pause` on the strand; a notify() does not shorten it.
  asio::awaitable<void> pause_for(std::chrono::milliseconds pause);
  asio::awaitable<void> upload(EntryMeta entry);

  std::shared_ptr<Spool> spool_;
  std::shared_ptr<const Bucket> bucket_;
  asio::any_io_executor executor_;
  const std::optional<bool> set_up_first_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;  // used on the strand only
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> failures_in_a_row_{0};
};

}  // namespace kb::backend::spool
