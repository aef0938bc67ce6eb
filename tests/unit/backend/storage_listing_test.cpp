// Wildcard queries and teardown against a fake server: listings that loop,
// reading while listing, and names that can be no sample's key.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/backend/object_key.hpp"
#include "src/backend/scoped_listing.hpp"
#include "src/backend/storage.hpp"
#include "src/backend/task_group.hpp"
#include "src/backend/teardown.hpp"
#include "src/log/log.hpp"
#include "src/s3/listing_pages.hpp"
#include "tests/support/fake_listing.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/storage_on_fake_server.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using test::FakeResponse;
using test::list_page_xml;
using test::RecordedRequest;

struct LoopCase {
  std::string name;
  test::FakeStoreServer::Handler server;
  std::string error;  // part of the listing's error
};

// Servers whose listing would never end. Each page answers the request as
// it comes, so the count of requests shows where the listing stopped.
std::vector<LoopCase> looping_servers() {
  auto cycling = std::make_shared<int>(0);
  auto fresh = std::make_shared<int>(0);
  return {
      {"same token every page",
       [](const RecordedRequest&) { return FakeResponse{.body = list_page_xml({"a"}, "same")}; },
       "loops: continuation token \"same\" was sent before"},
      {"two tokens in turn",
       [cycling](const RecordedRequest&) {
         return FakeResponse{.body = list_page_xml({"a"}, (*cycling)++ % 2 ? "B" : "A")};
       },
       "loops: continuation token"},
      {"truncated without a token",
       [](const RecordedRequest&) {
         std::string page = list_page_xml({"a"});
         page.replace(page.find("<IsTruncated>false"), 18, "<IsTruncated>true");
         return FakeResponse{.body = page};
       },
       "is truncated but brings no continuation token"},
      {"empty pages with new tokens",
       [fresh](const RecordedRequest&) {
         return FakeResponse{.body = list_page_xml({}, fmt::format("t{}", (*fresh)++))};
       },
       "truncated pages in a row without a key"},
  };
}

TEST(LoopingListing, EndsInAnErrorNamingTheBucketForListingsAndTeardown) {
  for (const auto& c : looping_servers()) {
    SCOPED_TRACE(c.name);
    test::FakeBucket fake;
    // Deletions of the pages listed so far succeed: only the listing fails.
    fake.server.set_handler([&c](const RecordedRequest& r) {
      if (r.method == "POST") return FakeResponse{.body = test::delete_result_xml({"a"}, {})};
      return c.server(r);
    });
    auto listed = fake.run(fake.bucket.list_objects_in_bucket());
    ASSERT_FALSE(listed);
    const std::string text = listed.error().to_string();
    EXPECT_NE(text.find("Listing of bucket 'b' "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // Stopped at once, or after the bounded run of empty pages: memory
    // holds no more than those few pages.
    EXPECT_LE(fake.server.request_count(), kMaxEmptyPagesInARow + 1);

    const std::size_t before = fake.server.request_count();
    auto destroyed = fake.run(delete_bucket(fake.bucket));
    ASSERT_FALSE(destroyed);
    EXPECT_NE(destroyed.error().to_string().find(c.error), std::string::npos) << destroyed.error().to_string();
    for (const auto& r : fake.server.requests()) EXPECT_TRUE(test::is_listing(r) || r.method == "POST");
    EXPECT_LE(fake.server.request_count() - before, 2 * kMaxEmptyPagesInARow + 2);
  }
}

// Servers that list names they listed before, under fresh tokens. Each
// stops after 150 pages, so that a listing blind to repeats ends too and
// shows how often it handed each name on.
struct RepeatCase {
  std::string name;
  std::function<std::vector<std::optional<std::string>>(int page)> names;
  bool loops;  // whether the pages stop bringing new names
};

std::vector<std::optional<std::string>> names_from(int first, int count, int rotate = 0) {
  std::vector<std::optional<std::string>> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("k/{:04}", first + (i + rotate) % count));
  return names;
}

std::vector<RepeatCase> repeating_servers() {
  return {
      {"the same 1000 names on every page", [](int) { return names_from(0, 1000); }, true},
      {"the same names in another order on every page", [](int page) { return names_from(0, 1000, page * 7); },
       true},
      {"old names with a few new ones, out of order",
       [](int page) {
         // Ten new names after up to 990 earlier ones.
         const int first = std::max(0, 10 * page - 990);
         auto names = names_from(first, 10 * (page + 1) - first, page);
         std::reverse(names.begin(), names.end());
         return names;
       },
       false},
      {"pages of old names and of names without a key",
       [](int page) {
         auto names = names_from(0, 5);
         names.push_back(std::nullopt);
         if (page % 2) names = {std::nullopt};
         return names;
       },
       true},
  };
}

constexpr int kRepeatingPages = 150;

asio::awaitable<void> take_names(ListedNames& names, std::multiset<std::string>& into) {
  while (auto name = co_await names.receive()) into.insert(name->object_name);
}

// Every name the scoped listing hands on to a reader, also those before it
// fails, as a query's readers would take them.
asio::awaitable<Status> hand_on(const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix,
                                std::multiset<std::string>& names) {
  auto executor = co_await asio::this_coro::executor;
  ListedNames handoff(executor, 16);
  Status listed;
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(list_then_end(bucket, std::move(ke), std::move(path_prefix), handoff, 1, listed));
  tasks.push_back(take_names(handoff, names));
  co_await run_all(executor, std::move(tasks));
  co_return listed;
}

test::FakeStoreServer::Handler repeating_server(const RepeatCase& c, std::multiset<std::string>& deleted,
                                                std::mutex& mutex) {
  auto pages = std::make_shared<int>(0);
  return [&c, &deleted, &mutex, pages](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "POST") {
      std::vector<std::string> keys;
      for (auto at = r.body.find("<Key>"); at != std::string::npos; at = r.body.find("<Key>", at)) {
        at += 5;
        keys.push_back(r.body.substr(at, r.body.find("</Key>", at) - at));
      }
      deleted.insert(keys.begin(), keys.end());
      return FakeResponse{.body = test::delete_result_xml(keys, {})};
    }
    const int page = (*pages)++;
    if (page + 1 == kRepeatingPages) return FakeResponse{.body = list_page_xml(c.names(page))};
    return FakeResponse{.body = list_page_xml(c.names(page), fmt::format("t{}", page))};
  };
}

std::set<std::string> distinct_names(const RepeatCase& c) {
  std::set<std::string> all;
  for (int page = 0; page < kRepeatingPages; ++page) {
    for (auto& name : c.names(page)) {
      if (name) all.insert(*name);
    }
  }
  return all;
}

TEST(RepeatingListing, EachNameIsRepliedAndDeletedOnceAndARunOfOldNamesEndsTheListing) {
  for (const auto& c : repeating_servers()) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::multiset<std::string> deleted;
    const std::set<std::string> expected = c.loops ? std::set<std::string>{} : distinct_names(c);
    test::FakeBucket fake;
    fake.server.set_handler(repeating_server(c, deleted, mutex));

    std::multiset<std::string> replied;
    auto queried = fake.run(hand_on(fake.bucket, test::ke("demo/**"), std::string("demo"), replied));
    std::set<std::string> once(replied.begin(), replied.end());
    EXPECT_EQ(replied.size(), once.size()) << "a name was replied more than once";
    if (c.loops) {
      ASSERT_FALSE(queried);
      EXPECT_NE(queried.error().to_string().find("pages in a row without a key not listed before"),
                std::string::npos)
          << queried.error().to_string();
      EXPECT_LE(fake.server.request_count(), kMaxEmptyPagesInARow + 1);
    } else {
      ASSERT_TRUE(queried) << queried.error().to_string();
      EXPECT_EQ(once, expected);
    }

    test::FakeBucket teardown;
    teardown.server.set_handler(repeating_server(c, deleted, mutex));
    auto emptied = teardown.run(delete_objects_in_bucket(teardown.bucket));
    std::lock_guard lock(mutex);
    std::set<std::string> deleted_once(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted.size(), deleted_once.size()) << "a name was deleted more than once";
    if (c.loops) {
      EXPECT_FALSE(emptied);
    } else {
      ASSERT_TRUE(emptied) << emptied.error().to_string();
      EXPECT_EQ(deleted_once, expected);
    }
  }
}

// A name that sorts under several of a query's prefixes, or that a store
// lists under each of them, is replied once.
TEST(RepeatingListing, ANameListedUnderSeveralPrefixesIsRepliedOnce) {
  const auto ke = test::ke("k/*/x");
  ASSERT_GT(listing_prefixes(std::nullopt, ke.borrow()).size(), 1u);
  test::FakeBucket fake;
  fake.server.set_handler([](const RecordedRequest&) {
    return FakeResponse{.body = list_page_xml({"k/b/x", "k/a/x", "k/*/x"})};
  });
  std::multiset<std::string> replied;
  auto queried = fake.run(hand_on(fake.bucket, ke, std::nullopt, replied));
  ASSERT_TRUE(queried) << queried.error().to_string();
  EXPECT_EQ(replied, (std::multiset<std::string>{"k/*/x", "k/a/x", "k/b/x"}));
}

class StorageOnFakeBucket : public test::StorageOnFakeServerTest {
 protected:
  void create(const std::string& on_closure = "do_nothing") {
    StorageOnFakeServerTest::create({{"on_closure", on_closure}});
  }
};

TEST_F(StorageOnFakeBucket, LoopingListingFailsTheQueryAndEndsTheClosingTask) {
  server.set_handler([](const RecordedRequest& r) {
    if (test::is_listing(r)) return FakeResponse{.body = list_page_xml({"a"}, "same")};
    return FakeResponse{.body = "v"};
  });
  ASSERT_NO_FATAL_FAILURE(create("destroy_bucket"));
  auto replies = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_FALSE(replies);
  const std::string text = replies.error().to_string();
  EXPECT_TRUE(text.starts_with("Get operation failed: ")) << text;
  EXPECT_NE(text.find("Listing of bucket 'bkt' loops"), std::string::npos) << text;

  test::LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage.reset();
  auto closed = test::wait_for_record(records, "Error while closing S3 storage 'bkt': ");
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->text.find("loops"), std::string::npos) << closed->text;
}

// A teardown that leaves the bucket behind is a warning naming the bucket and
// what it could and could not delete, not only a debug record.
TEST_F(StorageOnFakeBucket, ATeardownThatLeavesTheBucketWarnsWithTheBucketAndTheCounts) {
  struct Case {
    std::string name;
    test::FakeStoreServer::Handler server;
    std::string warning;  // the start of the warning
  };
  const Case cases[] = {
      {"a listing that loops after one page",
       [](const RecordedRequest& r) {
         if (r.method == "POST") return FakeResponse{.body = test::delete_result_xml({"a"})};
         if (test::is_listing(r)) return FakeResponse{.body = list_page_xml({"a"}, "same")};
         return FakeResponse{};
       },
       "Bucket 'bkt' not destroyed: its teardown deleted 1 object(s), 0 could not be deleted: Listing of "
       "bucket 'bkt' loops"},
      {"objects the store refuses to delete",
       [](const RecordedRequest& r) {
         if (r.method == "POST") return FakeResponse{.body = test::delete_result_xml({"a"}, {"b", "c"})};
         if (test::is_listing(r)) return FakeResponse{.body = list_page_xml({"a", "b", "c", std::nullopt})};
         if (r.method == "DELETE") {
           return FakeResponse{.status = 409, .body = test::error_xml("BucketNotEmpty", "not empty")};
         }
         return FakeResponse{};
       },
       "Bucket 'bkt' not destroyed: its teardown deleted 1 object(s), 2 could not be deleted (the first, "
       "\"b\": AccessDenied "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler(c.server);
    ASSERT_NO_FATAL_FAILURE(create("destroy_bucket"));
    test::LogCapture records(log::kLibTarget, spdlog::level::info);
    storage.reset();
    auto warned = test::wait_for_record(records, "Bucket 'bkt' not destroyed: ");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->level, spdlog::level::warn);
    EXPECT_TRUE(warned->text.starts_with(c.warning)) << warned->text;
    if (c.name == "objects the store refuses to delete") {
      EXPECT_NE(warned->text.find(", 1 listed without a name: DeleteBucket s3://bkt failed: HTTP 409 BucketNotEmpty"),
                std::string::npos)
          << warned->text;
    }
  }
}

// A bucket that keeps what is put and deleted, with slow listing pages so
// that a teardown is still running when the next storage comes.
struct LiveBucket {
  std::mutex mutex;
  bool exists = false;
  test::BucketNames names;

  FakeResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "PUT" && r.path == "/bkt") {
      if (!exists) {
        exists = true;
        return FakeResponse{};
      }
      return FakeResponse{.status = 409, .body = test::error_xml("BucketAlreadyOwnedByYou", "yours")};
    }
    if (r.method == "PUT") {
      names.insert(r.path.substr(5));
      return FakeResponse{};
    }
    if (test::is_listing(r)) {
      FakeResponse page = test::list_objects_answer(names, r);
      page.delay = std::chrono::milliseconds(200);
      return page;
    }
    if (r.method == "POST") {
      std::vector<std::string> deleted;
      for (auto at = r.body.find("<Key>"); at != std::string::npos; at = r.body.find("<Key>", at + 1)) {
        deleted.push_back(r.body.substr(at + 5, r.body.find("</Key>", at) - at - 5));
      }
      for (const auto& name : deleted) names.erase(name);
      return FakeResponse{.body = test::delete_result_xml(deleted)};
    }
    if (r.method == "DELETE" && r.path == "/bkt") {
      if (!names.empty()) return FakeResponse{.status = 409, .body = test::error_xml("BucketNotEmpty", "not empty")};
      exists = false;
      return FakeResponse{.status = 204};
    }
    if (r.method == "GET" && names.contains(r.path.substr(5))) return FakeResponse{.body = "v"};
    return FakeResponse{.status = 404, .body = test::error_xml("NoSuchKey", "none")};
  }
};

// A storage created again on a bucket whose teardown still runs waits for it
// to end: the teardown's later pages would otherwise delete what the new
// storage puts, and then try to delete the bucket under it.
TEST_F(StorageOnFakeBucket, AStorageCreatedOnABucketBeingTornDownKeepsWhatItPuts) {
  LiveBucket bucket;
  for (int i = 0; i < 3000; ++i) bucket.names.insert(fmt::format("k{:04}", i));
  server.set_handler([&](const RecordedRequest& r) { return bucket.answer(r); });
  ASSERT_NO_FATAL_FAILURE(create("destroy_bucket"));
  test::LogCapture records(log::kLibTarget, spdlog::level::debug);
  storage.reset();  // the teardown starts: three slow pages

  ASSERT_NO_FATAL_FAILURE(StorageOnFakeServerTest::create({{"reuse_bucket", true}}));
  Sample put{test::ke("demo/new"), Value::from_bytes({'v'}), SampleKind::Put, std::nullopt};
  auto inserted = host.run(storage->on_sample(std::move(put)));
  ASSERT_TRUE(inserted) << inserted.error().to_string();

  auto closed = test::wait_for_record(records, "Closing S3 storage 'bkt'");
  ASSERT_TRUE(closed) << "the teardown did not end";
  auto got = host.query(*storage, test::ke("demo/new"), "");
  ASSERT_TRUE(got) << got.error().to_string();
  std::lock_guard lock(bucket.mutex);
  EXPECT_TRUE(bucket.exists);
  EXPECT_EQ(bucket.names, (test::BucketNames{"new"}));
}

// Every listing request notes how many objects had been asked for by then.
struct ObservedBucket {
  test::BucketNames names;
  std::mutex mutex;
  std::size_t gets = 0;
  std::vector<std::size_t> gets_at_listing;

  FakeResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "PUT") return FakeResponse{};
    if (test::is_listing(r)) {
      if (test::query_parameter(r, "prefix") == "k/") gets_at_listing.push_back(gets);
      return test::list_objects_answer(names, r);
    }
    ++gets;
    return FakeResponse{.body = r.path.substr(3)};
  }
};

TEST_F(StorageOnFakeBucket, ObjectsAreReadWhileLaterPagesAreListedAndTheListingStaysAPageAhead) {
  ObservedBucket bucket;
  for (int i = 0; i < 5000; ++i) bucket.names.insert(fmt::format("k/{:04}", i));
  server.set_handler([&](const RecordedRequest& r) { return bucket.answer(r); });
  ASSERT_NO_FATAL_FAILURE(create());
  auto replies = host.query(*storage, test::ke("demo/k/*"), "");
  ASSERT_TRUE(replies) << replies.error().to_string();
  EXPECT_EQ(replies->size(), 5000u);

  std::lock_guard lock(bucket.mutex);
  // The five pages of the name form without a leading '/'; the other forms
  // and the places of wild names are empty.
  ASSERT_EQ(bucket.gets_at_listing.size(), 5u);
  // Page k is asked for only once the readers have taken all but about one
  // page and the readers' share of the pages before it.
  for (std::size_t k = 2; k < 5; ++k) {
    EXPECT_GE(bucket.gets_at_listing[k] + 1000 + kMaxReadsInFlight, (k - 1) * 1000) << "page " << k;
  }
}

TEST_F(StorageOnFakeBucket, NamesThatCanBeNoKeyAreSkippedWithADebugRecord) {
  server.set_handler([](const RecordedRequest& r) {
    if (test::is_listing(r)) {
      return FakeResponse{.body = list_page_xml({"a", "x&#0;y", "w/*", "v/$*", "q#1"})};
    }
    return FakeResponse{.body = "v"};
  });
  ASSERT_NO_FATAL_FAILURE(create());
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  auto replies = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_TRUE(replies) << replies.error().to_string();
  std::set<std::string> keys;
  for (const auto& r : *replies) keys.emplace(r.key_expr.as_str());
  // A wild name is replied under its wild key.
  EXPECT_EQ(keys, (std::set<std::string>{"demo/a", "demo/w/*"}));
  std::vector<std::string> skipped;
  for (const auto& t : records.texts()) {
    if (t.starts_with("Skipping object ")) skipped.push_back(t);
  }
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_NE(skipped[0].find("NUL"), std::string::npos) << skipped[0];
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/bkt/x");
}

TEST_F(StorageOnFakeBucket, SingleKeyBodyCutShortIsACouldNotProcessError) {
  server.set_handler([](const RecordedRequest& r) {
    if (r.method == "PUT") return FakeResponse{};
    return FakeResponse{.body = std::string(4000, 'x'), .fault = test::Fault::CutBody};
  });
  ASSERT_NO_FATAL_FAILURE(create());
  auto replies = host.query(*storage, test::ke("demo/a"), "");
  ASSERT_FALSE(replies);
  const std::string text = replies.error().to_string();
  EXPECT_TRUE(text.starts_with("Get operation failed. Couldn't process retrieved contents: GetObject"))
      << text;
  EXPECT_NE(text.find("curl error 18"), std::string::npos) << text;
}


// Thrown by a log sink: no std::exception, as a foreign library may throw.
struct NotAnException {};

// Makes the log call of each record that starts with `text` throw.
test::LogCapture::OnRecord throw_on(std::string text) {
  return [text = std::move(text)](const test::LogRecord& r) {
    if (r.text.starts_with(text)) throw NotAnException{};
  };
}

// What `run` gives, on a thread of its own. A run still going after `bound`
// fails the test and ends the binary: the tasks it left waiting can be
// neither finished nor released.
template <class Run>
auto within(std::chrono::seconds bound, Run run) -> decltype(run()) {
  auto done = std::make_shared<std::promise<decltype(run())>>();
  auto ended = done->get_future();
  std::thread([done, run = std::move(run)]() mutable { done->set_value(run()); }).detach();
  if (ended.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << bound.count() << " s: a task that threw left the others waiting";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return ended.get();
}

// Whatever a listing task throws ends the query with the listing's error:
// the readers waiting for the listing's names get their end marks.
TEST_F(StorageOnFakeBucket, AListingThatThrowsWhatIsNoStdExceptionFailsTheQuery) {
  server.set_handler([](const RecordedRequest& r) {
    if (test::is_listing(r)) return FakeResponse{.body = list_page_xml({"a", "q#1", "b"})};
    return FakeResponse{.body = "v"};
  });
  ASSERT_NO_FATAL_FAILURE(create());
  test::LogCapture records(log::kClientTarget, spdlog::level::debug, throw_on("Skipping object "));
  auto replies = within(std::chrono::seconds(30), [&] { return host.query(*storage, test::ke("demo/**"), ""); });
  ASSERT_FALSE(replies);
  EXPECT_TRUE(replies.error().to_string().starts_with(
      "Get operation failed: Listing bucket 'bkt' failed: unknown exception"))
      << replies.error().to_string();
}

// The same for the listing of a teardown: its deleters get their end marks.
TEST(ThrowingListing, ATeardownWhoseListingThrowsWhatIsNoStdExceptionFails) {
  test::FakeBucket fake;
  fake.server.set_handler([](const RecordedRequest& r) {
    if (r.method == "POST") return FakeResponse{.body = test::delete_result_xml({"a"})};
    return FakeResponse{.body = list_page_xml({"a", std::nullopt})};
  });
  test::LogCapture records(log::kClientTarget, spdlog::level::debug,
                           throw_on("Cannot delete listed object without a key"));
  auto emptied = within(std::chrono::seconds(30), [&] { return fake.run(delete_objects_in_bucket(fake.bucket)); });
  ASSERT_FALSE(emptied);
  const std::string text = emptied.error().to_string();
  EXPECT_TRUE(text.starts_with("Listing bucket 'b' for deletion failed: unknown exception")) << text;
  // Raised where the exception was caught, not in the helper that caught it.
  EXPECT_NE(text.find(" at src/backend/teardown.cpp:"), std::string::npos) << text;
}

}  // namespace
}  // namespace kb::backend
