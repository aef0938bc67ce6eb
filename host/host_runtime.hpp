#pragma once
// The host's side of running a storage: its own executor, waiting for a
// pending operation from a plain thread, and a query whose replies are
// received while it runs.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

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

// The message of an exception that ended a pending operation.
std::string exception_message(const std::exception_ptr& e);

class HostRuntime {
 public:
  explicit HostRuntime(int threads = 2) : pool_(threads) {}
  ~HostRuntime() { pool_.join(); }
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Runs `op` on the host's executor and waits for its result. The completion
  // handler fulfils a promise of its own: asio::use_future would start Asio's
  // system executor, whose threads then stay in the host for good.
  template <class T>
  Result<T> run(Pending<T> op) {
    std::promise<Result<T>> promise;
    std::future<Result<T>> done = promise.get_future();
    asio::co_spawn(pool_, std::move(op), [p = std::move(promise)](std::exception_ptr e, Result<T> r) mutable {
      if (e) {
        p.set_value(plain_error("pending operation ended abnormally: " + exception_message(e)));
      } else {
        p.set_value(std::move(r));
      }
    });
    return done.get();
  }

  // The replies of `on_query`, or its error.
  Result<std::vector<Sample>> query(Storage& storage, KeyExpr key_expr, std::string parameters,
                                    QueryOptions options = {});

 private:
  asio::thread_pool pool_;
};

}  // namespace kb::host
