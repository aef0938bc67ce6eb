/*
 * Lists the parts of a bucket where matching names can sort, with several tasks sharing one
 * ScopedListing. Each task takes prefixes from a common counter, reads their pages, filters the
 * keys and sends the matches to the hand-off; the first failure raises a flag that makes the
 * others wind down. The shared state lives in the frame of list_intersecting, which waits for all
 * its tasks before it returns. Callers that need an end mark go through list_then_end, which
 * collect_intersecting_names runs beside a receiver.
 */
#include "src/backend/scoped_listing.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "src/backend/exception_guard.hpp"
#include "src/backend/limits.hpp"
#include "src/backend/object_key.hpp"
#include "src/backend/task_group.hpp"
#include "src/log/log.hpp"
#include "src/s3/listing_pages.hpp"

namespace kb::backend {
namespace {

// Member order matters: `prefixes` is computed from `path_prefix` and `ke`, and `outcomes` is
// sized from `prefixes`, so each must be declared after what it reads. `bucket` and `names` are
// borrowed and must outlive the listing.
struct ScopedListing {
  ScopedListing(const Bucket& b, KeyExpr k, std::optional<std::string> p, ListedNames& n)
      : bucket(b), ke(std::move(k)), path_prefix(std::move(p)),
        prefixes(listing_prefixes(path_prefix, ke.as_keyexpr())), names(n),
        outcomes(std::min(prefixes.size(), kListingsInFlight)),
        what(fmt::format("Listing bucket '{}'", bucket.name)) {}
  const Bucket& bucket;
  KeyExpr ke;
  std::optional<std::string> path_prefix;
  std::vector<std::string> prefixes;
  ListedNames& names;
  // Runs past the end by design: with 3 prefixes and 2 tasks that all succeed, indexes 0 to 2 are
  // listed, each task then draws one index too many, and the counter ends at 5.
  std::atomic<std::size_t> next_prefix{0};
  // Set by the first listing that fails: the others hand on no more names.
  std::atomic<bool> stop{false};
  // A name may sort under several prefixes, and a server may list it again:
  // it answers the query once.
  std::shared_ptr<s3::SeenNames> seen = std::make_shared<s3::SeenNames>();
  std::vector<Status> outcomes;  // one per listing task, each writes its own
  std::string what;              // what failed, when a listing task throws
};

asio::awaitable<Status> list_prefix(ScopedListing& l, std::string prefix) {
  s3::ListingPages pages(l.bucket.wire, l.bucket.name, std::move(prefix), l.seen);
  // A listing cut short by `stop` still returns success; the failure that raised the flag is in
  // another task's slot and decides the whole result.
  while (!l.stop.load()) {
    auto page = co_await pages.next();
    KB_CO_TRY(page);
    if (!*page) break;
    for (auto& object : (*page)->contents) {
      if (l.stop.load()) break;
      // One foreign object must not make every query of the bucket fail.
      if (!object.key) {
        KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
        continue;
      }
      // Three results are possible: an error is logged and skipped, an empty value is skipped
      // silently, and a key expression is sent on with the name.
      auto ke = listed_key_expr(l.path_prefix, l.ke.as_keyexpr(), *object.key);
      if (!ke) {
        KB_DEBUG(kb::log::client(), "Skipping object {:?}: {}", *object.key, ke.error().to_string());
        continue;
      }
      if (*ke) co_await l.names.send(ListedName(std::move(*object.key), std::move(**ke)));
    }
  }
  co_return Status{};
}

// Lists the next prefix no other task has taken, until none is left.
asio::awaitable<Status> list_prefixes(ScopedListing& l) {
  // The atomic increment gives each index to one task only, which is why the prefix can be moved
  // out of the shared vector.
  for (std::size_t i = l.next_prefix++; i < l.prefixes.size() && !l.stop.load(); i = l.next_prefix++) {
    Status listed = co_await list_prefix(l, std::move(l.prefixes[i]));
    KB_CO_TRY(listed);
  }
  co_return Status{};
}

// Exceptions become a Status here, so a throwing listing also raises `stop` and is reported like a
// returned error.
asio::awaitable<void> listing_task(ScopedListing& l, std::size_t slot) {
  l.outcomes[slot] = co_await caught(list_prefixes(l), l.what);
  if (!l.outcomes[slot]) l.stop = true;
}

asio::awaitable<void> collect(ListedNames& names, std::vector<ListedName>& into) {
  while (std::optional<ListedName> name = co_await names.receive()) into.push_back(std::move(*name));
}

}  // namespace

asio::awaitable<Status> list_intersecting(const Bucket& bucket, KeyExpr ke,
                                          std::optional<std::string> path_prefix, ListedNames& names) {
  auto executor = co_await asio::this_coro::executor;
  ScopedListing l(bucket, std::move(ke), std::move(path_prefix), names);
  std::vector<asio::awaitable<void>> tasks;
  for (std::size_t i = 0; i < l.outcomes.size(); ++i) tasks.push_back(listing_task(l, i));
  co_await run_all(executor, std::move(tasks));
  // Reports the failure in the lowest slot, which need not be the one that happened first.
  for (auto& outcome : l.outcomes) {
    if (!outcome) co_return outcome;
  }
  co_return Status{};
}

asio::awaitable<void> list_then_end(const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix,
                                    ListedNames& names, std::size_t takers, Status& listed) {
  // The outcome is stored before the end marks go out, and exceptions are caught so that the marks
  // are sent after a failure too; a taker would otherwise keep waiting.
  listed = co_await caught(list_intersecting(bucket, std::move(ke), std::move(path_prefix), names));
  co_await names.end(takers);
}

asio::awaitable<Result<std::vector<ListedName>>> collect_intersecting_names(
    const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix) {
  auto executor = co_await asio::this_coro::executor;
  ListedNames names(executor, kNamesBuffered);
  std::vector<ListedName> matching;
  Status listed;
  std::vector<asio::awaitable<void>> tasks;
  // Listing and collecting must run side by side: the hand-off's buffer is bounded, and nothing
  // else empties it. One collector means one end mark.
  tasks.push_back(list_then_end(bucket, std::move(ke), std::move(path_prefix), names, 1, listed));
  tasks.push_back(collect(names, matching));
  co_await run_all(executor, std::move(tasks));
  // Names gathered before a failure are dropped, so a caller never takes a partial list for a
  // complete one.
  KB_CO_TRY(listed);
  co_return matching;
}

}  // namespace kb::backend
