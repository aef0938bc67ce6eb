/*
 * Fetches objects and lists those of a bucket, whole or limited to the names that intersect a key
 * expression. For the limited listing, several listing tasks claim prefixes from a shared counter
 * and send matches through a channel to one sink task, which hands them to the caller's sink. A
 * shared stop flag ends the work early, and each task reports its end so that the sink task knows
 * when to finish. Fetched objects are turned into values here as well.
 */
#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/client/listed_names.hpp"
#include "src/client/listing_pages.hpp"
#include "src/client/s3_client.hpp"
#include "src/client/task_group.hpp"
#include "src/log/log.hpp"

namespace kb::s3 {

asio::awaitable<Result<GetObjectOutput>> S3Client::get_object(std::string object_name) const {
  co_return co_await client->get_object(bucket, std::move(object_name));
}

// Holds the whole listing in memory. A page that fails drops the pages already read, so the caller
// gets all objects or an error.
asio::awaitable<Result<std::vector<ListedObject>>> S3Client::list_objects_in_bucket() const {
  std::vector<ListedObject> objects;
  ListingPages pages(client, bucket);
  for (;;) {
    auto page = co_await pages.next();
    if (!page) co_return fail(std::move(page.error()));
    if (!*page) break;
    for (auto& object : (*page)->contents) objects.push_back(std::move(object));
  }
  co_return objects;
}

namespace {

// Listings of one query's prefixes at once: most are of the few places a
// wild name can sort and hold nothing, so their round trips overlap.
constexpr std::size_t kListingsInFlight = 32;

// Matches on their way from the listings to the one task that hands them to
// the sink; nothing marks a listing's end.
using MatchChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<ListedObject>)>;

// State of one listing, shared by reference with its tasks, so it must outlive them all.
struct ScopedListing {
  // The members are initialised in the order they are declared: prefixes needs path_prefix and ke,
  // and outcomes needs prefixes, so moving a declaration can break this. Its size sets the number
  // of listing tasks: 5 prefixes give 5, 100 give 32.
  ScopedListing(asio::any_io_executor ex, const S3Client& c, KeyExpr k, std::optional<std::string> p)
      : matches(std::move(ex), kListingsInFlight), client(c), ke(std::move(k)),
        path_prefix(std::move(p)), prefixes(listing_prefixes(path_prefix, ke.as_keyexpr())),
        outcomes(std::min(prefixes.size(), kListingsInFlight)) {}
  MatchChannel matches;
  const S3Client& client;
  KeyExpr ke;
  std::optional<std::string> path_prefix;
  std::vector<std::string> prefixes;
  std::atomic<std::size_t> next_prefix{0};
  // Set by a failed listing, or by a sink that has had enough or has thrown.
  std::atomic<bool> stop{false};
  std::vector<Status> outcomes;  // one per listing task, each writes its own
  // Written by the sink task alone; a sink that merely asks to stop leaves it a success.
  Status sunk;
};

asio::awaitable<Status> list_prefix(ScopedListing& l, std::string prefix) {
  ListingPages pages(l.client.client, l.client.bucket, std::move(prefix));
  // The flag is looked at between pages, so matches of a page already read are still sent.
  while (!l.stop.load()) {
    auto page = co_await pages.next();
    if (!page) co_return fail(std::move(page.error()));
    if (!*page) break;
    for (auto& object : (*page)->contents) {
      // One foreign object must not make every query of the bucket fail.
      if (!object.key) {
        KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
        continue;
      }
      auto answers = listed_name_answers(l.path_prefix, l.ke.as_keyexpr(), *object.key);
      if (!answers) {
        KB_DEBUG(kb::log::client(), "Skipping object {:?}: {}", *object.key, answers.error().to_string());
        continue;
      }
      if (*answers) {
        // Waits while the channel is full, so a slow sink holds the listings back instead of
        // letting matches pile up.
        co_await l.matches.async_send(asio::error_code{}, std::move(object), asio::use_awaitable);
      }
    }
  }
  co_return Status{};
}

asio::awaitable<void> listing_task(ScopedListing& l, std::size_t slot) {
  try {
    // The atomic increment gives each prefix to one task, which is why it can be moved out below.
    for (std::size_t i = l.next_prefix++; i < l.prefixes.size() && !l.stop.load(); i = l.next_prefix++) {
      l.outcomes[slot] = co_await list_prefix(l, std::move(l.prefixes[i]));
      // Leaving at the first failure keeps it in the slot, where the next prefix's outcome would
      // overwrite it.
      if (!l.outcomes[slot]) {
        l.stop = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    l.outcomes[slot] = KB_FAIL("Listing bucket '{}' failed: {}", l.client.bucket, e.what());
    l.stop = true;
  }
  // Sent after success, failure and early stop alike: sink_task counts one empty entry per listing
  // task and would wait forever for a missing one.
  co_await l.matches.async_send(asio::error_code{}, std::nullopt, asio::use_awaitable);
}

// Hands the matches to the sink one at a time, until every listing has ended.
asio::awaitable<void> sink_task(ScopedListing& l, ListedObjectSink& sink) {
  for (std::size_t ended = 0; ended < l.outcomes.size();) {
    std::optional<ListedObject> match = co_await l.matches.async_receive(asio::use_awaitable);
    if (!match) {
      ++ended;
      continue;
    }
    if (l.stop.load()) continue;  // drained so no listing is left waiting
    try {
      if (!co_await sink(std::move(*match))) l.stop = true;
    } catch (const std::exception& e) {
      l.sunk = KB_FAIL("Handing on listed objects of bucket '{}' failed: {}", l.client.bucket, e.what());
      l.stop = true;
    }
  }
}

}  // namespace

// Runs one task per outcome slot plus the sink task, so 3 prefixes make 4 tasks. A listing error
// is reported ahead of a sink error.
asio::awaitable<Status> S3Client::for_each_intersecting_object(KeyExpr ke,
                                                               std::optional<std::string> path_prefix,
                                                               ListedObjectSink sink) const {
  auto executor = co_await asio::this_coro::executor;
  ScopedListing l(executor, *this, std::move(ke), std::move(path_prefix));
  std::vector<asio::awaitable<void>> tasks;
  for (std::size_t i = 0; i < l.outcomes.size(); ++i) tasks.push_back(listing_task(l, i));
  tasks.push_back(sink_task(l, sink));
  co_await run_all(executor, std::move(tasks));
  for (auto& outcome : l.outcomes) {
    if (!outcome) co_return outcome;
  }
  co_return std::move(l.sunk);
}

asio::awaitable<Result<std::vector<ListedObject>>> S3Client::get_intersecting_objects(
    KeyExpr ke, std::optional<std::string> path_prefix) const {
  std::vector<ListedObject> matching;
  // The sink is called for one object at a time, so the vector needs no lock.
  auto collect = [&matching](ListedObject object) -> asio::awaitable<bool> {
    matching.push_back(std::move(object));
    co_return true;
  };
  Status listed = co_await for_each_intersecting_object(std::move(ke), std::move(path_prefix), collect);
  if (!listed) co_return fail(std::move(listed.error()));
  co_return matching;
}

// The size is read before the body is moved away. Without a content encoding the value keeps
// application/octet-stream.
Result<Value> extract_value_from_response(GetObjectOutput response) {
  // The body becomes the value's one slice: no byte is copied.
  const std::size_t size = response.body.size();
  Value value{ZBuf(), Encoding(KnownEncoding::ApplicationOctetStream)};
  value.payload.add_zslice(ZSlice(std::move(response.body).into_block(), 0, size));
  if (response.content_encoding) {
    value = std::move(value).with_encoding(Encoding::parse(std::move(*response.content_encoding)));
  }
  return value;
}

asio::awaitable<Result<S3Value>> S3Client::get_value_from_storage(S3Key key) const {
  // The name is copied because the key itself is moved into the result below.
  auto response = co_await get_object(key.key);
  if (!response) {
    co_return fail(KB_ZERROR("Get operation failed: {}", response.error().to_string()));
  }
  auto value = extract_value_from_response(std::move(*response));
  if (!value) co_return fail(std::move(value.error()));
  co_return S3Value{std::move(key), std::move(*value)};
}

}  // namespace kb::s3
