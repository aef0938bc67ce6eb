// One workload of scripts/bench.sh through the plug-in as the host sees it:
// libkbackend_s3 loaded with PluginLibrary, one volume and one storage
// (key_expr bench/**, strip_prefix bench, so the key bench/o/000001 is the
// object o/000001 that the other clients write), driven by C host tasks in
// flight on the host's own executor. Server from KB_S3_ENDPOINT,
// KB_S3_ACCESS_KEY and KB_S3_SECRET_KEY.
//
//   plugin_host_load --plugin LIB --workload put|query|get|teardown --bucket B
//                    --count N --size BYTES --concurrency C [--time-limit S]
//                    [--selector KEYEXPR] [--storages S] [--spool DIR]
//                    [--away-command CMD --back-command CMD] [--source DIR]
//
// put: N on_sample (of DIR/o/000000 on, with --source); query: one on_query of the selector (bench/** unless
// given) until its last reply, which must be N replies; get: N on_query of
// single keys; teardown: a storage with destroy_bucket, released, and the
// run lasts until the bucket is gone (the closing task runs detached, so
// nothing else tells when it ends). Prints one JSON line; exit 1 on any
// failure or a missing reply. --storages S (put and get): S storages of the
// one volume on the one bucket, request i going to storage i % S. The line
// also gives S and the most threads the process had.
// With --spool, the storage has a spool
// there: `seconds` ends with the last put acknowledged, `drained_seconds`
// once the spool is empty. --away-command and --back-command (shell
// commands) take the store away after the storage is made and bring it back
// after the puts: `seconds` then counts the puts alone, `drained_seconds`
// from the store's return.

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/support/load_run.hpp"
#include "host/interface.hpp"
#include "host/loader.hpp"
#include "model/queryable.hpp"
#include "src/s3/client.hpp"

namespace kb::bench {
namespace {

constexpr std::size_t kReplyCapacity = 64;
// Often enough that a teardown's figure is not rounded up by much, seldom
// enough that the probes cost the server nothing next to the deletes.
constexpr std::chrono::milliseconds kGoneProbeInterval{20};

struct Received {
  std::size_t replies = 0;
  std::uint64_t bytes = 0;
};

template <class T>
Result<T> wait_for(asio::thread_pool& host, host::Pending<T> op) {
  try {
    return asio::co_spawn(host, std::move(op), asio::use_future).get();
  } catch (const std::exception& e) {
    return plain_error(std::string("pending operation ended abnormally: ") + e.what());
  }
}

// The replies of one query as the host counts them; the loop and the end of
// on_query both take from the channel, on any thread of the host.
struct Counted {
  std::atomic<std::size_t> replies{0};
  std::atomic<std::uint64_t> bytes{0};
  std::optional<Status> outcome;  // written before the channel closes

  void take(asio::error_code ec, Sample s) {
    if (ec) return;
    ++replies;
    bytes += s.value.payload.len();
  }
};

// on_query, with the host receiving its replies while it runs; the replies
// are counted, not kept, so a large answer does not inflate the host's RSS.
// on_query runs as a task of its own; at its end, the replies still buffered
// are taken and the channel closed, which ends the receiving loop here (a
// closed channel stays closed, so the loop cannot miss it). One task and no
// parallel group per query: the host adds little to the plug-in's figures.
asio::awaitable<Result<Received>> count_replies(host::Storage& storage, KeyExpr key_expr) {
  auto ex = co_await asio::this_coro::executor;
  auto [sender, channel] = make_reply_channel(ex, kReplyCapacity);
  auto counted = std::make_shared<Counted>();
  // A named query: g++ 12 miscompiles an aggregate temporary passed by value
  // to a coroutine inside co_await.
  Query query{std::move(key_expr), "", std::nullopt, sender, nullptr};
  asio::co_spawn(ex, storage.on_query(std::move(query)),
                 [counted, channel](std::exception_ptr e, Status st) {
                   counted->outcome = e ? plain_error("on_query ended with an exception") : std::move(st);
                   // Nothing is sent after on_query ends.
                   while (channel->try_receive([&](asio::error_code ec, Sample s) {
                     counted->take(ec, std::move(s));
                   })) {
                   }
                   channel->close();
                 });
  for (;;) {
    auto [ec, s] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    counted->take(ec, std::move(s));
  }
  if (!counted->outcome) co_return plain_error("the reply channel closed before on_query ended");
  if (!*counted->outcome) co_return fail(counted->outcome->error());
  co_return Received{counted->replies.load(), counted->bytes.load()};
}

Result<KeyExpr> key_of(std::size_t i) { return KeyExpr::try_from("bench/" + object_name(i)); }

Result<std::unique_ptr<host::Storage>> make_storage(asio::thread_pool& host, host::Volume& volume,
                                                    const LoadArgs& a) {
  auto key_expr = OwnedKeyExpr::try_from("bench/**");
  auto prefix = OwnedKeyExpr::try_from("bench");
  if (!key_expr || !prefix) return plain_error("bench key expressions are invalid");
  nlohmann::json properties = {
      {"id", "s3"},
      {"bucket", a.bucket},
      {"reuse_bucket", true},
      {"on_closure", a.workload == "teardown" ? "destroy_bucket" : "do_nothing"},
      {"private",
       {{"access_key", env_or_empty("KB_S3_ACCESS_KEY")}, {"secret_key", env_or_empty("KB_S3_SECRET_KEY")}}}};
  if (!a.spool.empty()) properties["spool"] = {{"path", a.spool}, {"max_bytes", std::uint64_t{1} << 40}};
  host::StorageConfig config{.name = "bench",
                             .key_expr = std::move(*key_expr),
                             .complete = false,
                             .strip_prefix = std::move(*prefix),
                             .volume_id = "s3",
                             .volume_cfg = std::move(properties),
                             .replica_config = std::nullopt};
  return wait_for(host, volume.create_storage(std::move(config)));
}

// The threads of this process now, from /proc; 0 if it cannot be read.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

Result<std::vector<std::unique_ptr<host::Storage>>> make_storages(asio::thread_pool& host,
                                                                  host::Volume& volume,
                                                                  const LoadArgs& a) {
  if (a.storages > 1 && a.workload != "put" && a.workload != "get") {
    return plain_error("--storages is for put and get");
  }
  std::vector<std::unique_ptr<host::Storage>> storages;
  for (std::size_t i = 0; i < a.storages; ++i) {
    auto storage = make_storage(host, volume, a);
    if (!storage) return fail(storage.error());
    storages.push_back(std::move(*storage));
  }
  return storages;
}

Result<std::shared_ptr<s3::Client>> make_probe_client() {
  return s3::Client::create(s3::Credentials{env_or_empty("KB_S3_ACCESS_KEY"),
                                            s3::SecretString(env_or_empty("KB_S3_SECRET_KEY")),
                                            std::nullopt, "bench"},
                            "default", env_or_empty("KB_S3_ENDPOINT"), nullptr);
}

// Waits until the bucket no longer exists: a GetObject of a name nobody
// writes answers NoSuchKey while it does and NoSuchBucket once it is gone.
Status wait_until_gone(asio::thread_pool& host, s3::Client& probe, const std::string& bucket,
                       std::chrono::seconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string last = "no answer yet";
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = asio::co_spawn(host, probe.get_object(bucket, "kb-bench-gone-probe"), asio::use_future).get();
    if (r) {
      last = "the probe object exists";
    } else if (const auto* e = r.error().as<s3::OperationError>(); e && e->code == "NoSuchBucket") {
      return {};
    } else {
      last = r.error().to_string();
    }
    std::this_thread::sleep_for(kGoneProbeInterval);
  }
  return plain_error(fmt::format("bucket {} still there after {} s (last probe: {})", bucket,
                                 time_limit.count(), last));
}

// Waits until the storage's spool is empty, as its status shows it; gives
// the seconds from the first entry's upload to the end.
Result<double> wait_until_drained(host::Storage& storage, std::chrono::seconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::uint64_t left = 0, first = 0;
  std::optional<Stopwatch> since_first;
  while (std::chrono::steady_clock::now() < deadline) {
    left = storage.get_admin_status()["spool_depth"].value("entries", std::uint64_t{0});
    if (first == 0) first = left;
    if (!since_first && left < first) since_first.emplace();
    if (left == 0) return since_first ? since_first->seconds() : 0.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return plain_error(fmt::format("{} entries still in the spool after {} s", left, time_limit.count()));
}

Result<LoadOutcome> run_workload(asio::thread_pool& host, host::Volume& volume, const LoadArgs& a) {
  auto storages = make_storages(host, volume, a);
  if (!storages) return fail(storages.error());
  auto& storage = storages->front();
  auto storage_of = [&](std::size_t i) -> host::Storage& { return *(*storages)[i % storages->size()]; };
  LoadOutcome out;
  out.storages = a.storages;
  out.threads = thread_count();
  std::atomic<std::uint64_t> bytes{0};
  Stopwatch clock;
  auto run_bounded = [&](BoundedRun::Op op) {
    return BoundedRun::run(host.get_executor(), a.count, a.concurrency, a.time_limit, std::move(op));
  };

  if (!a.away_command.empty()) {
    if (std::system(a.away_command.c_str()) != 0) return plain_error("the --away-command failed");
    clock = Stopwatch{};
  }
  if (a.workload == "put") {
    Status st = run_bounded([&](std::size_t i) -> asio::awaitable<Status> {
      auto key = key_of(i);
      if (!key) co_return fail(key.error());
      auto body = object_body(a, i);
      if (!body) co_return fail(body.error());
      Sample s{std::move(*key), Value::from_bytes(std::move(*body)), SampleKind::Put,
               Timestamp{i + 1, {}}};
      auto r = co_await storage_of(i).on_sample(std::move(s));
      if (!r) co_return fail(r.error());
      bytes += a.size;
      co_return Status{};
    });
    if (!st) return fail(st.error());
    out.requests = out.objects = a.count;
    if (!a.spool.empty()) {
      out.seconds = clock.seconds();
      if (!a.back_command.empty()) {
        if (std::system(a.back_command.c_str()) != 0) return plain_error("the --back-command failed");
        clock = Stopwatch{};
      }
      auto draining = wait_until_drained(*storage, a.time_limit);
      if (!draining) return fail(draining.error());
      out.drained_seconds = clock.seconds();
      out.draining_seconds = *draining;
    }
  } else if (a.workload == "get") {
    Status st = run_bounded([&](std::size_t i) -> asio::awaitable<Status> {
      auto key = key_of(i);
      if (!key) co_return fail(key.error());
      auto r = co_await count_replies(storage_of(i), std::move(*key));
      if (!r) co_return fail(r.error());
      if (r->replies != 1)
        co_return plain_error(fmt::format("{} replies for bench/{}", r->replies, object_name(i)));
      bytes += r->bytes;
      co_return Status{};
    });
    if (!st) return fail(st.error());
    out.requests = out.objects = a.count;
  } else if (a.workload == "query") {
    auto selector = KeyExpr::try_from(a.selector);
    if (!selector) return fail(selector.error());
    auto r = asio::co_spawn(asio::make_strand(host), count_replies(*storage, std::move(*selector)),
                            asio::use_future)
                 .get();
    if (!r) return fail(r.error());
    if (r->replies != a.count)
      return plain_error(fmt::format("{} replies to {}, {} expected", r->replies, a.selector, a.count));
    bytes += r->bytes;
    out.requests = out.objects = r->replies;
  } else {
    auto probe = make_probe_client();
    if (!probe) return fail(probe.error());
    clock = Stopwatch{};
    storage.reset();  // runs the closing behaviour: empty and delete the bucket
    Status gone = wait_until_gone(host, **probe, a.bucket, a.time_limit);
    if (!gone) return fail(gone.error());
    out.objects = a.count;
  }
  if (!out.drained_seconds) out.seconds = clock.seconds();
  out.bytes = bytes;
  out.threads = std::max(out.threads, thread_count());
  return out;
}

int run(int argc, char** argv) {
  auto args = parse_load_args(argc, argv);
  if (args && args->plugin.empty()) args = plain_error("--plugin is required");
  if (!args) {
    fmt::print(stderr, "plugin_host_load: {}\n", args.error().to_string());
    return 2;
  }
  auto library = host::PluginLibrary::open(args->plugin);
  if (!library) {
    fmt::print(stderr, "plugin_host_load: {}\n", library.error().to_string());
    return 1;
  }
  Result<LoadOutcome> outcome = plain_error("no volume");
  {
    host::VolumeConfig vc;
    vc.name = "s3";
    vc.properties = {{"url", env_or_empty("KB_S3_ENDPOINT")}, {"region", "default"}};
    auto volume = library->create_volume()(std::move(vc));
    if (!volume) {
      fmt::print(stderr, "plugin_host_load: {}\n", volume.error().to_string());
      return 1;
    }
    asio::thread_pool host(2);
    outcome = run_workload(host, **volume, *args);
    host.join();
  }
  return finish("plugin_host_load", "plugin", *args, outcome);
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run(argc, argv); }
