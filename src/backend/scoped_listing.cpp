#include "src/backend/scoped_listing.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/backend/object_key.hpp"
#include "src/backend/task_group.hpp"
#include "src/log/log.hpp"
#include "src/s3/listing_pages.hpp"

namespace kb::backend {
namespace {

// Listings of one query's prefixes at once: most are of the few places a
// wild name can sort and hold nothing, so their round trips overlap.
constexpr std::size_t kListingsInFlight = 32;

// Matches on their way from the listings to the one task that hands them to
// the sink; nothing marks a listing's end.
using MatchChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<ListedMatch>)>;

struct ScopedListing {
  ScopedListing(asio::any_io_executor ex, const Bucket& b, KeyExpr k, std::optional<std::string> p)
      : matches(std::move(ex), kListingsInFlight), bucket(b), ke(std::move(k)),
        path_prefix(std::move(p)), prefixes(listing_prefixes(path_prefix, ke.as_keyexpr())),
        outcomes(std::min(prefixes.size(), kListingsInFlight)) {}
  MatchChannel matches;
  const Bucket& bucket;
  KeyExpr ke;
  std::optional<std::string> path_prefix;
  std::vector<std::string> prefixes;
  std::atomic<std::size_t> next_prefix{0};
  std::atomic<bool> stop{false};
  // A name may sort under several prefixes, and a server may list it again:
  // it answers the query once.
  std::shared_ptr<s3::SeenNames> seen = std::make_shared<s3::SeenNames>();
  std::vector<Status> outcomes;  // one per listing task, each writes its own
  Status sunk;
};

asio::awaitable<Status> list_prefix(ScopedListing& l, std::string prefix) {
  s3::ListingPages pages(l.bucket.wire, l.bucket.name, std::move(prefix), l.seen);
  while (!l.stop.load()) {
    auto page = co_await pages.next();
    KB_CO_TRY(page);
    if (!*page) break;
    for (auto& object : (*page)->contents) {
      // One foreign object must not make every query of the bucket fail.
      if (!object.key) {
        KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
        continue;
      }
      auto ke = listed_key_expr(l.path_prefix, l.ke.as_keyexpr(), *object.key);
      if (!ke) {
        KB_DEBUG(kb::log::client(), "Skipping object {:?}: {}", *object.key, ke.error().to_string());
        continue;
      }
      if (*ke) {
        co_await l.matches.async_send(asio::error_code{}, ListedMatch(std::move(object), std::move(**ke)),
                                      asio::use_awaitable);
      }
    }
  }
  co_return Status{};
}

asio::awaitable<void> listing_task(ScopedListing& l, std::size_t slot) {
  try {
    for (std::size_t i = l.next_prefix++; i < l.prefixes.size() && !l.stop.load(); i = l.next_prefix++) {
      l.outcomes[slot] = co_await list_prefix(l, std::move(l.prefixes[i]));
      if (!l.outcomes[slot]) {
        l.stop = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    l.outcomes[slot] = KB_FAIL("Listing bucket '{}' failed: {}", l.bucket.name, e.what());
    l.stop = true;
  }
  co_await l.matches.async_send(asio::error_code{}, std::nullopt, asio::use_awaitable);
}

// Hands the matches to the sink one at a time, until every listing has ended.
asio::awaitable<void> sink_task(ScopedListing& l, ListedObjectSink& sink) {
  for (std::size_t ended = 0; ended < l.outcomes.size();) {
    std::optional<ListedMatch> match = co_await l.matches.async_receive(asio::use_awaitable);
    if (!match) {
      ++ended;
      continue;
    }
    if (l.stop.load()) continue;  // drained so no listing is left waiting
    try {
      if (!co_await sink(std::move(*match))) l.stop = true;
    } catch (const std::exception& e) {
      l.sunk = KB_FAIL("Handing on listed objects of bucket '{}' failed: {}", l.bucket.name, e.what());
      l.stop = true;
    }
  }
}

}  // namespace

asio::awaitable<Status> for_each_intersecting_object(const Bucket& bucket, KeyExpr ke,
                                                     std::optional<std::string> path_prefix,
                                                     ListedObjectSink sink) {
  auto executor = co_await asio::this_coro::executor;
  ScopedListing l(executor, bucket, std::move(ke), std::move(path_prefix));
  std::vector<asio::awaitable<void>> tasks;
  for (std::size_t i = 0; i < l.outcomes.size(); ++i) tasks.push_back(listing_task(l, i));
  tasks.push_back(sink_task(l, sink));
  co_await run_all(executor, std::move(tasks));
  for (auto& outcome : l.outcomes) {
    if (!outcome) co_return outcome;
  }
  co_return std::move(l.sunk);
}

asio::awaitable<Result<std::vector<s3::ListedObject>>> get_intersecting_objects(
    const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix) {
  std::vector<s3::ListedObject> matching;
  auto collect = [&matching](ListedMatch match) -> asio::awaitable<bool> {
    matching.push_back(std::move(match.object));
    co_return true;
  };
  Status listed = co_await for_each_intersecting_object(bucket, std::move(ke), std::move(path_prefix), collect);
  KB_CO_TRY(listed);
  co_return matching;
}

}  // namespace kb::backend
