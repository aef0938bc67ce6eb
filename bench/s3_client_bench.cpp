// PUT then GET throughput of the S3 client against the local store
// (run under scripts/with-rgw.sh): 2000 x 1 KiB and 200 x 1 MiB objects at
// 1, 16 and 64 requests in flight.

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/bounded_run.hpp"
#include "src/s3/client.hpp"

namespace {

using kb::fail;
using kb::plain_error;
using kb::Status;
using kb::bench::BoundedRun;
using kb::s3::Client;

// Measures whole batches of PUT and GET requests, one batch per benchmark row. main sets the
// client and the bucket name before it runs any row, and the rows only read them from their pool
// threads, so they need no lock. Without an endpoint the client stays null and each row reports an
// error instead of running. The bucket is emptied and deleted after the last row.
std::shared_ptr<Client> g_client;
std::string g_bucket;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Generous: a benchmark row that takes this long has failed anyway.
constexpr std::chrono::seconds kRowTimeLimit{600};

// The references must outlive the coroutine, which uses them after it suspends. The size is part
// of the key (bench/1024/7), so rows of different sizes keep apart, while rows that differ only in
// requests in flight overwrite the same objects. A read checks the length of the body, not its
// content.
asio::awaitable<Status> transfer(Client& client, const std::string& bucket,
                                 const std::vector<std::uint8_t>& body, bool read, std::size_t i) {
  std::string key = fmt::format("bench/{}/{}", body.size(), i);
  if (read) {
    auto r = co_await client.get_object(bucket, std::move(key));
    if (!r) co_return fail(r.error());
    if (r->body.size() != body.size())
      co_return plain_error(fmt::format("{} has {} bytes, not {}", i, r->body.size(), body.size()));
  } else {
    kb::s3::PutObjectInput input(bucket, std::move(key), body);
    auto r = co_await client.put_object(std::move(input));
    if (!r) co_return fail(r.error());
  }
  co_return Status{};
}

void run_phase(benchmark::State& state, bool read) {
  if (!g_client) {
    state.SkipWithError("KB_S3_ENDPOINT is not set: run under scripts/with-rgw.sh");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto in_flight = static_cast<std::size_t>(state.range(2));
  const std::vector<std::uint8_t> body(size, 'x');
  // Made before the timed loop, so starting threads is not measured, and declared after `body`, so
  // the threads are joined before the bytes they read are freed.
  asio::thread_pool pool(4);
  for (auto _ : state) {
    Status st = BoundedRun::run(pool.get_executor(), count, in_flight, kRowTimeLimit, [&](std::size_t i) {
      return transfer(*g_client, g_bucket, body, read, i);
    });
    if (!st) {
      state.SkipWithError(st.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * size));
}

void BM_Put(benchmark::State& state) { run_phase(state, false); }
void BM_Get(benchmark::State& state) { run_phase(state, true); }

// Each GET row reads the objects the PUT row before it wrote.
void shapes(benchmark::internal::Benchmark* b) {
  // One iteration is a full batch, so the library must not repeat it to fill its minimum time.
  // Real time is needed because the work happens on pool threads while the benchmark's own thread
  // waits.
  b->ArgNames({"size", "count", "in_flight"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Registration order is run order: a GET row finds its objects only if a PUT row of the same size
// ran earlier in this process, so a filter that selects BM_Get alone has nothing to read.
void register_all() {
  for (auto [size, count] : {std::pair{1024, 2000}, std::pair{1024 * 1024, 200}}) {
    for (int in_flight : {1, 16, 64}) {
      benchmark::RegisterBenchmark("BM_Put", BM_Put)->Args({size, count, in_flight})->Apply(shapes);
      benchmark::RegisterBenchmark("BM_Get", BM_Get)->Args({size, count, in_flight})->Apply(shapes);
    }
  }
}

// Blocks the caller until the coroutine ends, and rethrows what it threw. Each call starts a pool
// of its own, which is fine for set-up and cleanup but not inside a timed row.
template <class T>
T run(asio::awaitable<T> a) {
  asio::thread_pool pool(1);
  return asio::co_spawn(pool, std::move(a), asio::use_future).get();
}

// Best effort: a failed listing leaves the bucket as it is, and failed deletes are ignored. S3
// deletes only empty buckets and takes at most 1000 keys per DeleteObjects, so the 2200 objects of
// a full run go in batches of 1000, 1000 and 200.
void empty_and_delete_bucket() {
  std::optional<std::string> token;
  std::vector<std::optional<std::string>> keys;
  do {
    auto page = run(g_client->list_objects_v2(g_bucket, token));
    if (!page) return;
    for (auto& o : page->contents) keys.push_back(o.key);
    token = page->is_truncated ? page->next_continuation_token : std::nullopt;
  } while (token);
  for (std::size_t from = 0; from < keys.size(); from += 1000) {
    std::vector<std::optional<std::string>> batch(keys.begin() + from,
                                                  keys.begin() + std::min(keys.size(), from + 1000));
    (void)run(g_client->delete_objects(g_bucket, std::move(batch)));
  }
  (void)run(g_client->delete_bucket(g_bucket));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::string endpoint = env("KB_S3_ENDPOINT"); !endpoint.empty()) {
    auto client = Client::create(
        kb::s3::Credentials{env("KB_S3_ACCESS_KEY"), kb::s3::SecretString(env("KB_S3_SECRET_KEY")),
                            std::nullopt, "bench"},
        std::nullopt, endpoint, nullptr);
    if (!client) {
      fmt::print(stderr, "{}\n", client.error().to_string());
      return 1;
    }
    g_client = *client;
    // The process id keeps runs side by side on one host out of each other's buckets.
    g_bucket = fmt::format("kb-bench-client-{}", ::getpid());
    if (auto made = run(g_client->create_bucket(g_bucket, std::nullopt)); !made) {
      fmt::print(stderr, "{}\n", made.error().to_string());
      return 1;
    }
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  if (g_client) empty_and_delete_bucket();
  benchmark::Shutdown();
  return 0;
}
