#pragma once
// The host's side of running a storage: its own executor, waiting for a
// pending operation from a plain thread, and a query whose replies are
// received while it runs.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::host {

struct QueryOptions {
  std::size_t capacity = 16;  // replies buffered in the channel
  // Close the channel after this many replies, as a host that stops listening.
  std::optional<std::size_t> close_after;
  // When set, each reply goes here instead of into the result, as a host
  // that forwards replies without keeping them.
  std::function<void(Sample)> on_reply;
  // Called once `on_query` has returned its pending operation; from then on
  // the host may release the storage.
  std::function<void()> on_started;
};

class HostRuntime {
 public:
  explicit HostRuntime(int threads = 2) : pool_(threads) {}
  ~HostRuntime() { pool_.join(); }
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Runs `op` on the host's executor and waits for its result.
  template <class T>
  Result<T> run(Pending<T> op) {
    try {
      return asio::co_spawn(pool_, std::move(op), asio::use_future).get();
    } catch (const std::exception& e) {
      return plain_error(std::string("pending operation ended abnormally: ") + e.what());
    }
  }

  // The replies of `on_query`, or its error.
  Result<std::vector<Sample>> query(Storage& storage, KeyExpr key_expr, std::string parameters,
                                    QueryOptions options = {});

 private:
  asio::thread_pool pool_;
};

}  // namespace kb::host
