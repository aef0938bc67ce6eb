// Bounded soak of the plug-in as a host drives it: two storages of one
// volume, N workers each running a loop of puts, deletes, single-key and
// wildcard queries on keys of its own, for a set time. Each worker is the
// only writer of its keys, so it knows what every query must give back:
// an acknowledged sample that does not come back is counted as lost.
//
// Reports requests, errors and losses, and the process's resident memory,
// open descriptors and threads before the storages exist, after a warm-up
// (the start figures), at the end and after the storages are released; exits
// 1 when anything was lost, errors passed their bound or a figure grew past
// its bound.
//
//   soak_driver --plugin LIB --seconds S [--workers N] [--max-errors E]
//               [--fd-growth F] [--thread-growth T] [--rss-growth-mib M]
// The store comes from KB_S3_ENDPOINT, KB_S3_ACCESS_KEY, KB_S3_SECRET_KEY.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "host/interface.hpp"
#include "host/loader.hpp"
#include "model/queryable.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ProcessFigures {
  std::size_t rss_kib = 0;
  std::size_t open_fds = 0;
  std::size_t threads = 0;
};

std::size_t entries_in(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

ProcessFigures measure() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) f.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  f.open_fds = entries_in("/proc/self/fd") - 1;  // less the one opendir holds
  f.threads = entries_in("/proc/self/task");
  return f;
}

struct Options {
  std::string plugin;
  int seconds = 300;
  int workers = 64;
  std::size_t max_errors = 0;
  // Each storage's client keeps up to 64 connections open: those, and a margin.
  std::size_t fd_growth = 2 * 64 + 16;
  std::size_t thread_growth = 4;
  std::size_t rss_growth_mib = 64;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--plugin") o.plugin = value;
    else if (name == "--seconds") o.seconds = std::atoi(value);
    else if (name == "--workers") o.workers = std::atoi(value);
    else if (name == "--max-errors") o.max_errors = std::strtoull(value, nullptr, 10);
    else if (name == "--fd-growth") o.fd_growth = std::strtoull(value, nullptr, 10);
    else if (name == "--thread-growth") o.thread_growth = std::strtoull(value, nullptr, 10);
    else if (name == "--rss-growth-mib") o.rss_growth_mib = std::strtoull(value, nullptr, 10);
    else return std::nullopt;
  }
  if (o.plugin.empty() || o.seconds <= 0 || o.workers <= 0 || argc % 2 == 0) return std::nullopt;
  return o;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Tally {
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> errors{0};
  std::atomic<std::size_t> lost{0};     // acknowledged, then missing or different
  std::atomic<std::size_t> phantom{0};  // deleted, then still answered
  std::atomic<std::size_t> hangs{0};    // never set: a hang keeps the run from ending
  std::atomic<bool> first_error_shown{false};

  void error(std::string_view what, const kb::Error& e) {
    ++errors;
    if (!first_error_shown.exchange(true)) fmt::print(stderr, "soak: first error ({}): {}\n", what, e.to_string());
  }
};

constexpr int kKeysPerWorker = 6;

std::vector<std::uint8_t> payload(int worker, int key, std::uint64_t version) {
  std::mt19937_64 gen(static_cast<std::uint64_t>(worker) * 1'000'003 + key * 7919 + version);
  std::vector<std::uint8_t> bytes(gen() % 8192);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

std::vector<std::uint8_t> bytes_of(const kb::Sample& s) {
  auto c = kb::contiguous_bytes(s.value.payload);
  return {c.bytes().begin(), c.bytes().end()};
}

// What the worker knows of one of its keys.
struct Known {
  enum class State { Absent, Present, Unknown } state = State::Absent;
  std::vector<std::uint8_t> bytes;
};

asio::awaitable<kb::Result<std::vector<kb::Sample>>> query(kb::host::Storage& storage, std::string key_expr) {
  auto ke = kb::KeyExpr::try_from(std::move(key_expr));
  if (!ke) co_return kb::fail(std::move(ke.error()));
  // Room for every reply: a worker's keys are few, so no send ever waits.
  auto [sender, channel] = kb::make_reply_channel(co_await asio::this_coro::executor, 64);
  kb::Query q{std::move(*ke), "", std::nullopt, sender, nullptr};
  auto outcome = co_await storage.on_query(std::move(q));
  std::vector<kb::Sample> replies;
  while (channel->try_receive([&](asio::error_code ec, kb::Sample s) {
    if (!ec) replies.push_back(std::move(s));
  })) {
  }
  channel->close();
  if (!outcome) co_return kb::fail(std::move(outcome.error()));
  co_return replies;
}

// Kept across phases: the bucket remembers what earlier phases wrote.
struct WorkerState {
  explicit WorkerState(int worker) : id(worker), rng(static_cast<unsigned>(worker) * 2654435761u) {}
  int id;
  std::mt19937 rng;
  std::vector<Known> known = std::vector<Known>(kKeysPerWorker);
  std::uint64_t version = 0;
};

asio::awaitable<void> worker(kb::host::Storage& storage, std::string prefix, WorkerState& state,
                             Clock::time_point until, Tally& tally) {
  const int id = state.id;
  auto& rng = state.rng;
  auto& known = state.known;
  auto& version = state.version;
  const std::string mine = fmt::format("{}/w{}", prefix, id);
  while (Clock::now() < until) {
    const int k = static_cast<int>(rng() % kKeysPerWorker);
    const std::string key = fmt::format("{}/k{}", mine, k);
    const unsigned dice = rng() % 100;
    ++tally.requests;
    if (dice < 45) {
      auto bytes = payload(id, k, ++version);
      kb::Sample s{kb::KeyExpr::try_from(key).value(), kb::Value::from_bytes(bytes), kb::SampleKind::Put, {}};
      auto r = co_await storage.on_sample(std::move(s));
      if (r && *r == kb::host::InsertionOutcome::Inserted) {
        known[k] = {Known::State::Present, std::move(bytes)};
      } else {
        known[k].state = Known::State::Unknown;
        if (!r) tally.error("put", r.error());
      }
    } else if (dice < 55) {
      kb::Sample s{kb::KeyExpr::try_from(key).value(), {}, kb::SampleKind::Delete, {}};
      auto r = co_await storage.on_sample(std::move(s));
      if (r && *r == kb::host::InsertionOutcome::Deleted) {
        known[k] = {Known::State::Absent, {}};
      } else {
        known[k].state = Known::State::Unknown;
        if (!r) tally.error("delete", r.error());
      }
    } else if (dice < 85) {
      auto r = co_await query(storage, key);
      if (known[k].state == Known::State::Present) {
        if (!r) tally.error("get", r.error());
        if (!r || r->size() != 1 || bytes_of(r->front()) != known[k].bytes) ++tally.lost;
      } else if (known[k].state == Known::State::Absent && r) {
        ++tally.phantom;  // a missing object must fail the single-key query
        if (tally.phantom == 1) fmt::print(stderr, "soak: first phantom: {} answered after its delete\n", key);
      }
    } else {
      auto r = co_await query(storage, mine + "/*");
      if (!r) {
        tally.error("wildcard", r.error());
        for (const auto& kn : known) tally.lost += kn.state == Known::State::Present;
        continue;
      }
      std::map<std::string, std::vector<std::uint8_t>> got;
      for (const auto& s : *r) got[std::string(s.key_expr.as_str())] = bytes_of(s);
      for (int i = 0; i < kKeysPerWorker; ++i) {
        auto it = got.find(fmt::format("{}/k{}", mine, i));
        if (known[i].state == Known::State::Present && (it == got.end() || it->second != known[i].bytes)) ++tally.lost;
        if (known[i].state == Known::State::Absent && it != got.end()) {
          if (++tally.phantom == 1) fmt::print(stderr, "soak: first phantom: {} listed after its delete\n", it->first);
        }
      }
    }
  }
}

// Like asio::use_future, but without Asio's system executor: its threads
// would count as the process's and hide the plug-in's own.
template <class T>
std::future<T> start(asio::thread_pool& pool, asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(pool, std::move(op), [promise](std::exception_ptr e) {
      e ? promise->set_exception(e) : promise->set_value();
    });
  } else {
    asio::co_spawn(pool, std::move(op), [promise](std::exception_ptr e, T value) {
      e ? promise->set_exception(e) : promise->set_value(std::move(value));
    });
  }
  return future;
}

void print_figures(const char* when, const ProcessFigures& f) {
  fmt::print("soak: {:<22} rss {:>8} KiB, open fds {:>4}, threads {:>3}\n", when, f.rss_kib, f.open_fds, f.threads);
}

// Runs the workers for `seconds` and waits for every one of them.
bool run_phase(asio::thread_pool& host, std::vector<std::unique_ptr<kb::host::Storage>>& storages,
               const std::vector<std::string>& prefixes, std::vector<WorkerState>& workers,
               std::chrono::seconds length, Tally& tally) {
  const auto until = Clock::now() + length;
  std::vector<std::future<void>> done;
  for (auto& w : workers) {
    const auto s = static_cast<std::size_t>(w.id) % storages.size();
    done.push_back(start(host, worker(*storages[s], prefixes[s], w, until, tally)));
  }
  bool all_ended = true;
  for (auto& f : done) {
    // A worker ends one operation after `until`; minutes past it is a hang.
    if (f.wait_until(until + 5min) != std::future_status::ready) {
      ++tally.hangs;
      all_ended = false;
      continue;
    }
    f.get();
  }
  return all_ended;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: soak_driver --plugin LIB --seconds S [--workers N] [--max-errors E] [--fd-growth F] "
               "[--thread-growth T] [--rss-growth-mib M]\n");
    return 2;
  }
  const std::string endpoint = env("KB_S3_ENDPOINT");
  if (endpoint.empty()) {
    fmt::print(stderr, "soak: KB_S3_ENDPOINT is not set\n");
    return 2;
  }
  const ProcessFigures before = measure();

  auto library = kb::host::PluginLibrary::open(options->plugin);
  if (!library) {
    fmt::print(stderr, "soak: cannot load {}: {}\n", options->plugin, library.error().to_string());
    return 1;
  }
  kb::host::VolumeConfig volume_config;
  volume_config.name = "soak";
  volume_config.properties = {{"url", endpoint}};
  auto volume = library->create_volume()(std::move(volume_config));
  if (!volume) {
    fmt::print(stderr, "soak: create_volume: {}\n", volume.error().to_string());
    return 1;
  }

  asio::thread_pool host(4);
  std::vector<std::unique_ptr<kb::host::Storage>> storages;
  const std::vector<std::string> prefixes = {"soak/a", "soak/b"};
  for (const auto& prefix : prefixes) {
    kb::host::StorageConfig c{.name = prefix, .key_expr = kb::OwnedKeyExpr::try_from(prefix + "/**").value()};
    c.strip_prefix = kb::OwnedKeyExpr::try_from(prefix).value();
    c.volume_id = "soak";
    c.volume_cfg = {{"bucket", fmt::format("kb-soak-{}-{}", ::getpid(), prefix.back())},
                    {"on_closure", "do_nothing"},
                    {"private", {{"access_key", env("KB_S3_ACCESS_KEY")}, {"secret_key", env("KB_S3_SECRET_KEY")}}}};
    auto s = start(host, (*volume)->create_storage(std::move(c))).get();
    if (!s) {
      fmt::print(stderr, "soak: create_storage {}: {}\n", prefix, s.error().to_string());
      return 1;
    }
    storages.push_back(std::move(*s));
  }

  // The warm-up fills connection pools and allocator caches, so that the
  // start figures are those of a running plug-in, not of an idle one.
  Tally tally;
  std::vector<WorkerState> workers;
  for (int i = 0; i < options->workers; ++i) workers.emplace_back(i);
  const int warm_up_seconds = std::clamp(options->seconds / 10, 1, 30);
  const auto started = Clock::now();
  bool ended = run_phase(host, storages, prefixes, workers, std::chrono::seconds(warm_up_seconds), tally);
  const ProcessFigures start = measure();
  ended = ended && run_phase(host, storages, prefixes, workers,
                             std::chrono::seconds(std::max(1, options->seconds - warm_up_seconds)), tally);
  const ProcessFigures end = measure();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  if (!ended) {
    // A hung operation still holds a storage: report and leave at once.
    fmt::print("soak: FAILED: {} workers hung\n", tally.hangs.load());
    std::fflush(stdout);
    std::_Exit(1);
  }
  storages.clear();
  host.join();
  volume->reset();
  const ProcessFigures released = measure();

  fmt::print("soak: {} s, {} workers on 2 storages\n", static_cast<int>(elapsed), options->workers);
  fmt::print("soak: requests completed {} ({:.0f}/s), errors {}, lost {}, phantom {}, hung workers {}\n",
             tally.requests.load(), tally.requests.load() / elapsed, tally.errors.load(), tally.lost.load(),
             tally.phantom.load(), tally.hangs.load());
  print_figures("before storages", before);
  print_figures("start (after warm-up)", start);
  print_figures("end", end);
  print_figures("storages released", released);

  std::vector<std::string> failures;
  if (!ended) failures.push_back("a worker did not end");
  if (tally.lost) failures.push_back("acknowledged samples were lost");
  if (tally.phantom) failures.push_back("deleted samples came back");
  if (tally.errors > options->max_errors) failures.push_back(fmt::format("more than {} errors", options->max_errors));
  if (end.open_fds > before.open_fds + options->fd_growth)
    failures.push_back(fmt::format("open fds grew by more than {} over the run", options->fd_growth));
  if (released.open_fds > before.open_fds + 4 || released.threads > before.threads + 2)
    failures.push_back("descriptors or threads outlived the released storages");
  if (end.threads > start.threads + options->thread_growth)
    failures.push_back(fmt::format("threads grew by more than {}", options->thread_growth));
  if (end.rss_kib > start.rss_kib + options->rss_growth_mib * 1024)
    failures.push_back(fmt::format("RSS grew by more than {} MiB", options->rss_growth_mib));
  fmt::print(
      "soak: bounds: open fds at most +{} over the figure before storages; from start to end threads +{}, RSS +{} "
      "MiB; after release open fds +4, threads +2; errors at most {}\n",
      options->fd_growth, options->thread_growth, options->rss_growth_mib, options->max_errors);
  for (const auto& f : failures) fmt::print("soak: FAILED: {}\n", f);
  if (failures.empty()) fmt::print("soak: passed\n");
  return failures.empty() ? 0 : 1;
}
