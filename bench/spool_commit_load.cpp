// The spool's acknowledgement path alone, without a store: N appends of
// BYTES each with C in flight, as the puts of a storage with a spool would
// make them. Shows how many appends share one synced commit.
//
//   spool_commit_load --dir DIR --count N --size BYTES --concurrency C
//
// Prints one JSON line: appends, seconds, appends_per_s, commits,
// appends_per_commit. DIR must not hold a spool of another run.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <fmt/format.h>

#include "src/backend/spool/spool.hpp"

namespace kb::bench {
namespace {

struct Args {
  std::string dir;
  std::size_t count = 2000, size = 1024, concurrency = 64;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") a.dir = v;
    else if (k == "--count") a.count = std::stoul(v);
    else if (k == "--size") a.size = std::stoul(v);
    else if (k == "--concurrency") a.concurrency = std::stoul(v);
    else return false;
  }
  return !a.dir.empty() && a.concurrency > 0;
}

asio::awaitable<void> appender(backend::spool::Spool& spool, std::atomic<std::size_t>& next, std::size_t count,
                               const Value& value, std::atomic<std::size_t>& failed) {
  for (std::size_t i = next++; i < count; i = next++) {
    Sample sample{KeyExpr::borrowed(keyexpr::from_str_unchecked("bench/x")), value, SampleKind::Put, std::nullopt};
    Status s = co_await spool.append(fmt::format("o/{:06}", i), sample);
    if (!s) ++failed;
  }
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) {
  using namespace kb;
  bench::Args args;
  if (!bench::parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: spool_commit_load --dir DIR --count N --size BYTES --concurrency C\n");
    return 2;
  }
  auto spool = backend::spool::Spool::open({args.dir, std::uint64_t{1} << 40}, "bench", "bench");
  if (!spool) {
    std::fprintf(stderr, "%s\n", spool.error().to_string().c_str());
    return 1;
  }
  const Value value = Value::from_bytes(std::vector<std::uint8_t>(args.size, 'v'));
  asio::thread_pool pool(2);
  std::atomic<std::size_t> next{0}, failed{0}, ended{0};
  std::promise<void> all_ended;
  const std::uint64_t commits_before = (*spool)->commits();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < args.concurrency; ++c) {
    asio::co_spawn(pool, bench::appender(**spool, next, args.count, value, failed), [&](std::exception_ptr) {
      if (++ended == args.concurrency) all_ended.set_value();
    });
  }
  all_ended.get_future().wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t commits = (*spool)->commits() - commits_before;
  pool.join();
  std::printf("{\"appends\": %zu, \"failed\": %zu, \"seconds\": %.3f, \"appends_per_s\": %.0f, \"commits\": %llu, "
              "\"appends_per_commit\": %.1f}\n",
              args.count, failed.load(), seconds, args.count / seconds, static_cast<unsigned long long>(commits),
              commits ? static_cast<double>(args.count) / commits : 0.0);
  return failed == 0 ? 0 : 1;
}
