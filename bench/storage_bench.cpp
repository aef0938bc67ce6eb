// The storage through the loaded plug-in against the local S3 server:
// puts at several host concurrencies, single-key queries, and wildcard
// queries over many small and over large objects (time to the last reply,
// peak resident memory). Needs KB_S3_ENDPOINT, KB_S3_ACCESS_KEY,
// KB_S3_SECRET_KEY (scripts/with-rgw.sh) and KB_PLUGIN_PATH or the library
// beside the build's bench folder.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/bounded_run.hpp"
#include "host/host_runtime.hpp"
#include "host/loader.hpp"

namespace {

using namespace kb;

// Generous: a benchmark's puts that take this long have failed anyway.
constexpr std::chrono::seconds kPutTimeLimit{600};

struct Env {
  std::string endpoint, access_key, secret_key, plugin;
};

// Gives nullopt when any of the three KB_S3 variables is unset, which each benchmark turns into a
// skip. An unset KB_PLUGIN_PATH is no such case, since a fallback path is built for it.
std::optional<Env> env() {
  const char* e = std::getenv("KB_S3_ENDPOINT");
  const char* a = std::getenv("KB_S3_ACCESS_KEY");
  const char* s = std::getenv("KB_S3_SECRET_KEY");
  if (!e || !a || !s) return std::nullopt;
  std::string plugin;
  if (const char* p = std::getenv("KB_PLUGIN_PATH")) {
    plugin = p;
  } else {
    // Resolves the running binary and goes up two levels: /b/bench/storage_bench gives
    // /b/libkbackend_s3.so, whatever the working directory is.
    plugin = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
              "libkbackend_s3.so")
                 .string();
  }
  return Env{e, a, s, plugin};
}

// One loaded plug-in, one volume and one fresh bucket per benchmark.
struct Bench {
  explicit Bench(const Env& e, const std::string& tag) : library(*host::PluginLibrary::open(e.plugin)) {
    host::VolumeConfig vc{.name = "bench"};
    vc.properties = {{"url", e.endpoint}, {"region", "us-east-1"}};
    volume = std::move(*library.create_volume()(std::move(vc)));
    // The process id separates concurrent runs and the counter separates instances within one run,
    // so no benchmark meets the objects of another.
    bucket = fmt::format("kb-bench-{}-{}-{}", tag, ::getpid(), counter++);
    nlohmann::json cfg = {{"bucket", bucket},
                          {"on_closure", "destroy_bucket"},
                          {"private", {{"access_key", e.access_key}, {"secret_key", e.secret_key}}}};
    host::StorageConfig sc{.name = "bench", .key_expr = *OwnedKeyExpr::try_from("bench/**")};
    sc.strip_prefix = *OwnedKeyExpr::try_from("bench");
    sc.volume_cfg = std::move(cfg);
    auto created = runtime.run(volume->create_storage(std::move(sc)));
    if (!created) throw std::runtime_error(created.error().to_string());
    storage = std::move(*created);
  }
  // The storage goes before the volume that created it, and both go while the runtime still
  // exists. Left to reverse declaration order, the volume would be destroyed after the runtime.
  ~Bench() {
    storage.reset();
    volume.reset();
  }

  // `count` puts of `size` bytes, `concurrency` at a time.
  void put_all(std::size_t count, std::size_t size, std::size_t concurrency) {
    // One payload buffer is made up front and shared by all puts, so filling it is not repeated
    // per request.
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(size, 'x');
    // Captures by reference, which holds because BoundedRun::run returns only after its last
    // worker has finished its last put.
    auto put = [&](std::size_t i) -> asio::awaitable<Status> {
      auto key = KeyExpr::try_from(fmt::format("bench/o/{}", i));
      if (!key) co_return fail(key.error());
      ZBuf buf;
      buf.add_zslice(ZSlice(payload));
      Sample s{std::move(*key), Value{std::move(buf), KnownEncoding::ApplicationOctetStream}};
      auto r = co_await storage->on_sample(std::move(s));
      if (!r) co_return fail(r.error());
      co_return Status{};
    };
    // Blocks the calling thread. The first failed put stops further ones from starting and
    // surfaces here as an exception.
    Status st = bench::BoundedRun::run(runtime.executor(), count, concurrency, kPutTimeLimit, put);
    if (!st) throw std::runtime_error(st.error().to_string());
  }

  static inline std::atomic<int> counter{0};
  // Declared first so that it is destroyed last: the volume and storage come from this library and
  // need its code until they are gone.
  host::PluginLibrary library;
  std::unique_ptr<host::Volume> volume;
  host::HostRuntime runtime{4};
  std::string bucket;
  std::unique_ptr<host::Storage> storage;
};

// Peak resident size in KiB, or -1 if the line is absent. For "VmHWM:   51200 kB", substr(6) drops
// the label, and stol skips the blanks and stops before the unit, giving 51200.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Lowers the kernel's high-water mark to the current resident size. The temporary stream flushes
// when it is destroyed at the end of the statement, so the reset is done on return.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Puts(benchmark::State& state) {
  auto e = env();
  if (!e) return state.SkipWithError("KB_S3_ENDPOINT is not set");
  Bench b(*e, "put");
  for (auto _ : state) b.put_all(2000, 1024, static_cast<std::size_t>(state.range(0)));
  // kIsRate divides by the measured time, so 2000 puts in 4 s report 500. The constant fits only a
  // single iteration of 2000 puts.
  state.counters["puts_per_s"] = benchmark::Counter(2000, benchmark::Counter::kIsRate);
}
// Wall time is needed because the calling thread mostly waits while the runtime's threads work;
// its CPU time would say little.
BENCHMARK(BM_Puts)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleKeyQueries(benchmark::State& state) {
  auto e = env();
  if (!e) return state.SkipWithError("KB_S3_ENDPOINT is not set");
  Bench b(*e, "get");
  // Seeds the keys outside the timed loop, so only the queries are measured.
  b.put_all(2000, 1024, 64);
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      auto r = b.runtime.query(*b.storage, *KeyExpr::try_from(fmt::format("bench/o/{}", i)), "");
      // Queries run one after another, so the rate reflects single-request latency. Each must give
      // exactly one reply.
      if (!r || r->size() != 1) return state.SkipWithError("query failed");
    }
  }
  state.counters["queries_per_s"] = benchmark::Counter(2000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleKeyQueries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WildcardQuery(benchmark::State& state) {
  auto e = env();
  if (!e) return state.SkipWithError("KB_S3_ENDPOINT is not set");
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  Bench b(*e, "wild");
  b.put_all(count, size, 16);
  // Must follow the puts and precede the first reading, or the memory peak of seeding would hide
  // the growth caused by the query.
  reset_peak_rss();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    std::atomic<std::size_t> received{0};
    // Replies are counted and dropped at once, so this callback adds no retained payloads to the
    // measured peak.
    host::QueryOptions options{.capacity = 64, .on_reply = [&](Sample) { ++received; }};
    auto r = b.runtime.query(*b.storage, *KeyExpr::try_from("bench/**"), "", std::move(options));
    if (!r || received != count) return state.SkipWithError("wildcard query failed");
  }
  // KiB to MiB: a peak going from 51200 to 83968 reports 32.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
// About 2 MiB in small objects against 200 MiB in large ones; with the latter, holding the whole
// result in memory would show plainly in the growth counter.
BENCHMARK(BM_WildcardQuery)
    ->Args({2000, 1024})
    ->Args({200, 1024 * 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
