#pragma once
// What the load drivers share: their command line, the objects every client
// of scripts/bench.sh writes, a bounded pool of tasks in flight, and the one
// JSON line each run prints.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "model/zresult.hpp"

namespace kb::bench {

struct LoadArgs {
  std::string workload;  // put | query | get | teardown
  std::size_t count = 0;
  std::size_t size = 1024;
  std::size_t concurrency = 1;
  std::string bucket;
  std::chrono::seconds time_limit{300};
  std::string plugin;  // library path, for the plug-in driver
  // The plug-in driver's query; its replies must number `count`.
  std::string selector = "bench/**";
  // Object names to put or get, one a line, instead of object_name(i).
  std::vector<std::string> names;
};

inline Result<std::vector<std::string>> read_names(const std::string& path) {
  std::ifstream in(path);
  if (!in) return plain_error(fmt::format("cannot read {}", path));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(std::move(line));
  if (in.bad()) return plain_error(fmt::format("cannot read {}", path));
  return names;
}

inline Result<LoadArgs> parse_load_args(int argc, char** argv) {
  LoadArgs a;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    if (i + 1 >= argc) return plain_error(fmt::format("{} needs a value", opt));
    std::string v = argv[++i];
    try {
      if (opt == "--workload") a.workload = v;
      else if (opt == "--count") a.count = std::stoul(v);
      else if (opt == "--size") a.size = std::stoul(v);
      else if (opt == "--concurrency") a.concurrency = std::max<std::size_t>(1, std::stoul(v));
      else if (opt == "--bucket") a.bucket = v;
      else if (opt == "--time-limit") a.time_limit = std::chrono::seconds(std::stoul(v));
      else if (opt == "--plugin") a.plugin = v;
      else if (opt == "--selector") a.selector = v;
      else if (opt == "--names") {
        auto names = read_names(v);
        if (!names) return fail(names.error());
        a.names = std::move(*names);
        a.count = a.names.size();
      } else return plain_error(fmt::format("unknown option {}", opt));
    } catch (const std::exception&) {
      return plain_error(fmt::format("{}: not a number: {}", opt, v));
    }
  }
  if (a.bucket.empty()) return plain_error("--bucket is required");
  if (!a.names.empty() && a.count != a.names.size())
    return plain_error("--count and --names disagree: give one of them");
  static constexpr std::string_view kWorkloads[] = {"put", "query", "get", "teardown"};
  if (std::find(std::begin(kWorkloads), std::end(kWorkloads), a.workload) == std::end(kWorkloads))
    return plain_error(fmt::format("--workload must be put, query, get or teardown, not '{}'", a.workload));
  return a;
}

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The object names every client uses, so they all write the same objects.
inline std::string object_name(std::size_t i) { return fmt::format("o/{:06}", i); }

inline std::string object_name(const LoadArgs& a, std::size_t i) {
  return a.names.empty() ? object_name(i) : a.names[i];
}

// Bytes that differ per object, so no layer can share or compress them.
inline std::vector<std::uint8_t> object_body(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> b(size);
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Runs `op(i)` for every i below `count` with at most `concurrency` of them in
// flight, and waits. Stops taking new items at the first failure or once
// `time_limit` has passed; gives the first failure.
class BoundedRun {
 public:
  using Op = std::function<asio::awaitable<Status>(std::size_t)>;

  static Status run(asio::any_io_executor ex, std::size_t count, std::size_t concurrency,
                    std::chrono::seconds time_limit, Op op) {
    auto state = std::make_shared<BoundedRun>(count, std::chrono::steady_clock::now() + time_limit,
                                              std::move(op));
    std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, count));
    state->remaining_workers_ = workers;
    auto done = state->done_.get_future();
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(ex, worker(state), asio::detached);
    done.wait();
    std::lock_guard lock(state->mutex_);
    if (state->failure_) return fail(*state->failure_);
    return {};
  }

  BoundedRun(std::size_t count, std::chrono::steady_clock::time_point deadline, Op op)
      : count_(count), deadline_(deadline), op_(std::move(op)) {}

 private:
  static asio::awaitable<void> worker(std::shared_ptr<BoundedRun> s) {
    for (;;) {
      if (s->stop_.load()) break;
      if (std::chrono::steady_clock::now() > s->deadline_) {
        s->record(Error(PlainError{"time limit reached before every request was sent"}));
        break;
      }
      std::size_t i = s->next_.fetch_add(1);
      if (i >= s->count_) break;
      Status st;
      try {
        st = co_await s->op_(i);
      } catch (const std::exception& e) {
        st = plain_error(fmt::format("request {} threw: {}", i, e.what()));
      }
      if (!st) s->record(st.error());
    }
    if (s->remaining_workers_.fetch_sub(1) == 1) s->done_.set_value();
  }

  void record(Error e) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(e);
    stop_ = true;
  }

  const std::size_t count_;
  const std::chrono::steady_clock::time_point deadline_;
  const Op op_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> remaining_workers_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Error> failure_;
  std::promise<void> done_;
};

// The run's one line on standard output, read by scripts/bench/report.py.
struct LoadOutcome {
  std::size_t requests = 0;  // requests the client sent for the workload
  std::size_t objects = 0;   // objects written, read or deleted
  std::uint64_t bytes = 0;   // payload bytes moved
  double seconds = 0;        // inside the driver, from the first request to the last answer
};

inline void print_outcome(std::string_view client, const LoadArgs& a, const LoadOutcome& o) {
  fmt::print("{{\"client\":\"{}\",\"workload\":\"{}\",\"concurrency\":{},\"size\":{},"
             "\"requests\":{},\"objects\":{},\"bytes\":{},\"seconds\":{:.6f}}}\n",
             client, a.workload, a.concurrency, a.size, o.requests, o.objects, o.bytes, o.seconds);
  std::fflush(stdout);
}

// The driver's exit status: 0 with the outcome line, 1 with the failure.
inline int finish(std::string_view driver, std::string_view client, const LoadArgs& a,
                  const Result<LoadOutcome>& outcome) {
  if (!outcome) {
    fmt::print(stderr, "{}: {} failed: {}\n", driver, a.workload, outcome.error().to_string());
    return 1;
  }
  print_outcome(client, a, *outcome);
  return 0;
}

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kb::bench
