// One workload of scripts/bench.sh through the plug-in's S3 client layer
// alone (kb::s3::Client, no storage behaviour above it), against the server
// named by KB_S3_ENDPOINT, KB_S3_ACCESS_KEY and KB_S3_SECRET_KEY.
//
//   s3_client_load --workload put|query|get|teardown --bucket B --count N
//                  --size BYTES --concurrency C [--time-limit SECONDS]
//                  [--names FILE] [--source DIR]
//
// put: N PutObject (of DIR/o/000000 on, with --source); query: list every page, then GetObject of every listed
// object; get: N GetObject of known names (o/000000 on, or those of FILE); teardown: list, DeleteObjects in
// batches of 1000, DeleteBucket. Prints one JSON line; exit 1 on any failure.

#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "bench/support/load_run.hpp"
#include "src/s3/client.hpp"

namespace kb::bench {
namespace {

// Runs one workload and reports it: run parses the arguments and makes the client, run_workload
// picks the branch and fills a LoadOutcome, and finish turns that into the output and exit status.
// Requests run on a pool of two threads while the main thread waits. The first error a step
// returns ends the workload. This constant is the most keys S3 accepts in one DeleteObjects
// request.
constexpr std::size_t kDeleteBatch = 1000;

// Adds to `pages` through the reference as it goes, so the caller must keep that variable alive
// and read it only after the coroutine has ended. The page bound stops a server that hands out
// continuation tokens without end.
asio::awaitable<Result<std::vector<std::string>>> list_all(s3::Client& client, std::string bucket,
                                                           std::size_t& pages) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  for (std::size_t page = 0; page < 100'000; ++page) {
    auto r = co_await client.list_objects_v2(bucket, token);
    if (!r) co_return fail(r.error());
    ++pages;
    for (auto& o : r->contents)
      if (o.key) keys.push_back(std::move(*o.key));
    // A truncated page without a token also ends the listing: asking again with no token would
    // start over at the first page.
    if (!r->is_truncated || !r->next_continuation_token) co_return keys;
    token = std::move(r->next_continuation_token);
  }
  co_return plain_error("listing did not end within 100000 pages");
}

Result<LoadOutcome> run_workload(s3::Client& client, asio::thread_pool& pool, const LoadArgs& a) {
  LoadOutcome out;
  // Atomic because requests finishing on different pool threads add to it.
  std::atomic<std::uint64_t> bytes{0};
  Stopwatch clock;
  auto run_bounded = [&](std::size_t n, BoundedRun::Op op) {
    return BoundedRun::run(pool.get_executor(), n, a.concurrency, a.time_limit, std::move(op));
  };
  // The captures live in this lambda object, not in the coroutine frame, so `get` has to outlast
  // every request it starts. The key is taken by value and so belongs to the frame.
  auto get = [&](std::string key) -> asio::awaitable<Status> {
    auto r = co_await client.get_object(a.bucket, std::move(key));
    if (!r) co_return fail(r.error());
    bytes += r->body.size();
    co_return Status{};
  };

  if (a.workload == "put") {
    Status st = run_bounded(a.count, [&](std::size_t i) -> asio::awaitable<Status> {
      auto body = object_body(a, i);
      if (!body) co_return fail(body.error());
      auto r = co_await client.put_object(s3::PutObjectInput(a.bucket, object_name(a, i), std::move(*body)));
      if (!r) co_return fail(r.error());
      // The body has been moved into the request by now, so its own size can no longer be read
      // here.
      bytes += a.size;
      co_return Status{};
    });
    if (!st) return fail(st.error());
    out.requests = out.objects = a.count;
  } else if (a.workload == "get") {
    Status st = run_bounded(a.count, [&](std::size_t i) { return get(object_name(a, i)); });
    if (!st) return fail(st.error());
    out.requests = out.objects = a.count;
  } else {
    // Everything other than put and get starts with a listing, which is part of the measured time.
    // Any name but query then goes on to delete the bucket.
    std::size_t pages = 0;
    auto keys = asio::co_spawn(pool, list_all(client, a.bucket, pages), asio::use_future).get();
    if (!keys) return fail(keys.error());
    if (a.workload == "query") {
      Status st = run_bounded(keys->size(), [&](std::size_t i) { return get((*keys)[i]); });
      if (!st) return fail(st.error());
      out.requests = pages + keys->size();
    } else {
      // Rounds up: 2500 keys give 3499 / 1000 = 3 batches, the last from 2000 to 2499, and an
      // empty bucket gives none.
      std::size_t batches = (keys->size() + kDeleteBatch - 1) / kDeleteBatch;
      Status st = run_bounded(batches, [&](std::size_t b) -> asio::awaitable<Status> {
        std::vector<std::optional<std::string>> batch;
        for (std::size_t i = b * kDeleteBatch; i < std::min(keys->size(), (b + 1) * kDeleteBatch); ++i)
          batch.emplace_back((*keys)[i]);
        auto r = co_await client.delete_objects(a.bucket, std::move(batch));
        if (!r) co_return fail(r.error());
        // DeleteObjects can succeed as a request and still fail for single keys. Those must be
        // caught here, since S3 refuses to delete a bucket that still holds objects.
        if (!r->errors.empty())
          co_return plain_error(fmt::format("{} keys not deleted, first {}: {}", r->errors.size(),
                                            r->errors[0].key, r->errors[0].code));
        co_return Status{};
      });
      if (!st) return fail(st.error());
      auto gone = asio::co_spawn(pool, client.delete_bucket(a.bucket), asio::use_future).get();
      if (!gone) return fail(gone.error());
      // The 1 is DeleteBucket: 2500 keys listed in 3 pages make 3 + 3 + 1 = 7 requests.
      out.requests = pages + batches + 1;
    }
    // Counts what the listing found, which need not equal the --count argument.
    out.objects = keys->size();
  }
  out.seconds = clock.seconds();
  out.bytes = bytes;
  return out;
}

int run(int argc, char** argv) {
  auto args = parse_load_args(argc, argv);
  if (!args) {
    fmt::print(stderr, "s3_client_load: {}\n", args.error().to_string());
    return 2;
  }
  std::string region = env_or_empty("KB_S3_REGION");
  auto client = s3::Client::create(
      s3::Credentials{env_or_empty("KB_S3_ACCESS_KEY"), s3::SecretString(env_or_empty("KB_S3_SECRET_KEY")),
                      std::nullopt, "bench"},
      region.empty() ? std::string("default") : region, env_or_empty("KB_S3_ENDPOINT"), nullptr);
  if (!client) {
    fmt::print(stderr, "s3_client_load: {}\n", client.error().to_string());
    return 1;
  }
  // Declared after the client, so that its threads are gone before the client they use is
  // destroyed.
  asio::thread_pool pool(2);
  auto outcome = run_workload(**client, pool, *args);
  pool.join();
  return finish("s3_client_load", "s3-client", *args, outcome);
}

}  // namespace
}  // namespace kb::bench

int main(int argc, char** argv) { return kb::bench::run(argc, argv); }
