#pragma once
// What the load drivers share: their command line, the objects every client
// of scripts/bench.sh writes, and the one JSON line each run prints.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bounded_run.hpp"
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
  // The plug-in driver's storages of its one volume; puts and gets go to
  // storage i % storages.
  std::size_t storages = 1;
  // Object names to put or get, one a line, instead of object_name(i).
  std::vector<std::string> names;
  // The plug-in driver's storage gets a spool in this directory.
  std::string spool;
  // Shell commands run once the storage exists, before the puts (the store
  // goes away) and after them (it comes back): puts while the store is away.
  std::string away_command, back_command;
  // Put bodies read from SOURCE/NAME, the files the peers upload, instead
  // of made in memory: the client then pays for its bytes as the peers do.
  std::string source;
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
      else if (opt == "--storages") a.storages = std::max<std::size_t>(1, std::stoul(v));
      else if (opt == "--spool") a.spool = v;
      else if (opt == "--away-command") a.away_command = v;
      else if (opt == "--back-command") a.back_command = v;
      else if (opt == "--source") a.source = v;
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
  if (a.away_command.empty() != a.back_command.empty() || (!a.away_command.empty() && a.spool.empty()))
    return plain_error("--away-command and --back-command go together, with --spool");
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

// The body of object i: the peers' file when the run names their folder.
inline Result<std::vector<std::uint8_t>> object_body(const LoadArgs& a, std::size_t i) {
  if (a.source.empty()) return object_body(i, a.size);
  const std::string path = a.source + "/" + object_name(a, i);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b(a.size);
  if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size())) ||
      in.peek() != std::ifstream::traits_type::eof())
    return plain_error(fmt::format("{}: not a file of {} bytes", path, a.size));
  return b;
}

// The run's one line on standard output, read by scripts/bench/report.py.
struct LoadOutcome {
  std::size_t requests = 0;  // requests the client sent for the workload
  std::size_t objects = 0;   // objects written, read or deleted
  std::uint64_t bytes = 0;   // payload bytes moved
  double seconds = 0;        // inside the driver, from the first request to the last answer
  // The plug-in driver's storages, and the most threads its process had
  // (counted once they were made and at the end); 0: not counted.
  std::size_t storages = 0;
  std::size_t threads = 0;
  // Puts through a spool: until the spool was empty, from the first put, or
  // with the store away, from the moment it was back.
  std::optional<double> drained_seconds;
  std::optional<double> draining_seconds;  // of those, from the first upload confirmed
};

inline void print_outcome(std::string_view client, const LoadArgs& a, const LoadOutcome& o) {
  fmt::print("{{\"client\":\"{}\",\"workload\":\"{}\",\"concurrency\":{},\"size\":{},"
             "\"requests\":{},\"objects\":{},\"bytes\":{},\"seconds\":{:.6f}",
             client, a.workload, a.concurrency, a.size, o.requests, o.objects, o.bytes, o.seconds);
  if (o.storages > 0) fmt::print(",\"storages\":{},\"threads\":{}", o.storages, o.threads);
  if (o.drained_seconds) {
    fmt::print(",\"drained_seconds\":{:.6f},\"draining_seconds\":{:.6f}", *o.drained_seconds,
               o.draining_seconds.value_or(0));
  }
  fmt::print("}}\n");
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
