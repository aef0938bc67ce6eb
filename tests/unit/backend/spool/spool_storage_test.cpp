// A storage with a spool on the scripted fake server: acknowledged while the
// store refuses, answered from the spool, uploaded in order once it is back.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "src/backend/spool/spool.hpp"
#include "src/backend/spool/spool_drainer.hpp"
#include "src/backend/storage.hpp"
#include "src/log/log.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/storage_on_fake_server.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::backend {
namespace {

using test::FakeResponse;
using test::RecordedRequest;

// Builds a sample without a timestamp. The encoding defaults to text/plain; tests that care about
// how it is stored pass their own.
Sample put(const std::string& key, const std::string& text, Encoding encoding = KnownEncoding::TextPlain) {
  return Sample{test::ke(key), Value::from_bytes({text.begin(), text.end()}).with_encoding(std::move(encoding)),
                SampleKind::Put, std::nullopt};
}
Sample del(const std::string& key) { return Sample{test::ke(key), Value{}, SampleKind::Delete, std::nullopt}; }

// The copy reads through iterators into the contiguous form, so that form is held in a local until
// the string is built.
std::string body_text(const Sample& s) {
  auto bytes = contiguous_bytes(s.value.payload);
  return std::string(bytes.bytes().begin(), bytes.bytes().end());
}

// The server's replies come from answer(), which the tests steer through the flags and the bucket
// status below while a storage is already sending requests. Those are read on other threads than
// the test's, hence the atomics and the mutex. A test typically makes the store fail, ingests
// samples, lets the store recover and then waits in drained() before it looks at what was sent.
class SpooledStorage : public test::StorageOnFakeServerTest {
 protected:
  void SetUp() override {
    server.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }
  void TearDown() override {
    store_away = false;  // the uploads in flight end at once, and the release with them
    storage.reset();
  }

  // The order of the branches matters: creating the bucket is a PUT too, so it is told apart by
  // its path before the branch for objects. What falls through to the end is a read of an object.
  FakeResponse answer(const RecordedRequest& r) {
    if (r.path == "/bkt" && r.method == "PUT") {
      // Status and code are read under one lock, so a reply never mixes the status of one setting
      // with the code of another.
      std::lock_guard lock(bucket_answer_mutex);
      if (bucket_status == 200) return FakeResponse{};
      return FakeResponse{.status = bucket_status, .body = test::error_xml(bucket_code, "not now")};
    }
    if (r.path == "/bkt" && r.query.find("list-type=2") != std::string::npos) {
      if (listing_refused) return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")};
      // The three names serve the merge with the spool: "a" is in the bucket alone, "k1" is in
      // both, and "old" is hidden by a spooled delete.
      return FakeResponse{.body = test::list_page_xml({"a", "k1", "old"})};
    }
    if (r.method == "PUT" || r.method == "DELETE") {
      // The two failures lead to different ends: after a 403 the spool drops the entry, after a
      // 503 it keeps it and tries again.
      if (refuse_uploads) return FakeResponse{.status = 403, .body = test::error_xml("AccessDenied", "no")};
      if (store_away) return FakeResponse{.status = 503, .body = test::error_xml("ServiceUnavailable", "away")};
      return FakeResponse{.status = r.method == "PUT" ? 200 : 204};
    }
    // Dropping the five characters of "/bkt/" makes the body of "/bkt/a" read "bucket:a", which
    // marks an answer as coming from the bucket and not from the spool.
    return FakeResponse{.headers = {{"Content-Encoding", "text/plain"}}, .body = "bucket:" + r.path.substr(5)};
  }

  // The extra properties are merged at the top level, so a "spool" among them would replace the
  // one built here as a whole.
  void create_spooled(std::uint64_t max_bytes = 1 << 20, nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json properties = {{"spool", {{"path", dir.path() + "/spool"}, {"max_bytes", max_bytes}}}};
    properties.update(more);
    create(properties);
  }

  // With a spool, success means that the operation was taken into the spool; the upload may still
  // be far off.
  Result<host::InsertionOutcome> ingest(Sample s) { return host.run(storage->on_sample(std::move(s))); }

  // An entry whose upload is in flight still counts, so zero means that nothing waits and nothing
  // is being sent.
  std::uint64_t spooled_entries() {
    return storage->get_admin_status()["spool_depth"]["entries"].get<std::uint64_t>();
  }
  // Bounded: the client's retry waits are at most 2 s, the spool's pauses 10 s.
  bool drained() {
    // 300 rounds of 100 ms give the drain about 30 s, well above the longest pauses named above.
    for (int i = 0; i < 300; ++i) {
      if (spooled_entries() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Returns attempts, not results: an upload that was answered 503 and sent again appears once for
  // each attempt. Requests for the bucket itself are left out.
  std::vector<RecordedRequest> uploads() {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if ((r.method == "PUT" || r.method == "DELETE") && r.path != "/bkt") out.push_back(std::move(r));
    }
    return out;
  }

  // TearDown resets the storage before this member is destroyed, so the directory outlives the
  // spool in it.
  test::TempDir dir;
  // Makes uploads and deletes of objects fail with 503. The bucket's creation does not look at it,
  // so a storage can be created normally while this is set.
  std::atomic<bool> store_away{false};
  std::atomic<bool> listing_refused{false};
  std::atomic<bool> refuse_uploads{false};
  // The answer to the bucket's creation.
  void answer_bucket(int status, std::string code = "") {
    std::lock_guard lock(bucket_answer_mutex);
    bucket_status = status;
    bucket_code = std::move(code);
  }
  // Guards bucket_status and bucket_code, which change together.
  std::mutex bucket_answer_mutex;
  int bucket_status = 200;
  std::string bucket_code;
};

// Ingests while uploads fail, queries single keys and wildcards in that state, then lets the store
// recover and checks the requests it received.
TEST_F(SpooledStorage, AcknowledgedWhileTheStoreIsAwayAnsweredFromTheSpoolUploadedInOrderOnceBack) {
  store_away = true;
  ASSERT_NO_FATAL_FAILURE(create_spooled());
  ASSERT_EQ(ingest(put("demo/k1", "first")), host::InsertionOutcome::Inserted);
  ASSERT_EQ(ingest(put("demo/k2", "two", Encoding())), host::InsertionOutcome::Inserted);
  ASSERT_EQ(ingest(del("demo/old")), host::InsertionOutcome::Deleted);
  ASSERT_EQ(ingest(put("demo/k1", "second", KnownEncoding::ApplicationJson)), host::InsertionOutcome::Inserted);
  // The second put of k1 replaces the first if that still waits, which leaves 3 entries. If the
  // first is already being uploaded, both are held and there are 4.
  EXPECT_GE(spooled_entries(), 3u);
  auto status = storage->get_admin_status();
  // An entry counts its name and its body. "old" gives 3, "second" with "k1" gives 6 + 2, and
  // "two" with "k2" gives 3 + 2, so 16 is the least possible.
  EXPECT_GE(status["spool_depth"]["bytes"].get<std::uint64_t>(), 3u + 6 + 2 + 3 + 2);
  EXPECT_TRUE(status["spool_depth"]["oldest_entry_age_s"].is_number());

  // A single key from the spool, without asking the bucket.
  auto k1 = host.query(*storage, test::ke("demo/k1"), "");
  ASSERT_TRUE(k1) << k1.error().to_string();
  ASSERT_EQ(k1->size(), 1u);
  EXPECT_EQ(body_text(k1->front()), "second");
  EXPECT_EQ(k1->front().value.encoding, Encoding(KnownEncoding::ApplicationJson));
  auto k2 = host.query(*storage, test::ke("demo/k2"), "");
  ASSERT_TRUE(k2);
  // The put carried the default Encoding, which reads back as application/octet-stream.
  EXPECT_EQ(k2->front().value.encoding, Encoding(KnownEncoding::ApplicationOctetStream));
  auto old = host.query(*storage, test::ke("demo/old"), "");
  // A spooled delete answers a query for its key with an error, not with an empty reply.
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().to_string().starts_with("Get operation failed for key 'old': it is deleted"))
      << old.error().to_string();
  // Neither the creation nor the three queries so far may have sent a GET; even the deleted key is
  // settled by the spool.
  std::size_t reads = 0;
  for (const auto& r : server.requests()) reads += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(reads, 0u);

  // A wildcard: the spool merged with the listing, each name once, the delete hiding "old".
  auto all = host.query(*storage, test::ke("demo/**"), "");
  ASSERT_TRUE(all) << all.error().to_string();
  std::map<std::string, std::string> seen;
  for (const auto& s : *all) {
    // emplace fails on a name already present, so a key answered by both the spool and the bucket
    // would be caught here.
    EXPECT_TRUE(seen.emplace(std::string(s.key_expr.as_str()), body_text(s)).second) << s.key_expr.as_str();
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"demo/a", "bucket:a"}, {"demo/k1", "second"}, {"demo/k2", "two"}}));

  // The bucket's part failing: the spooled entries are answered, then the error.
  listing_refused = true;
  // The replies are collected as they arrive, since the final result holds just the error. The
  // "again:" mark tells them from the values the earlier query left in the same map.
  auto partial = host.query(*storage, test::ke("demo/k$*"), "", {.on_reply = [&](Sample s) {
                              seen[std::string(s.key_expr.as_str())] = "again:" + body_text(s);
                            }});
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().to_string().starts_with("Get operation failed: ")) << partial.error().to_string();
  EXPECT_EQ(seen["demo/k1"], "again:second");
  EXPECT_EQ(seen["demo/k2"], "again:two");

  store_away = false;
  ASSERT_TRUE(drained());
  // Per name, in the order acknowledged; the last put of k1 is what the bucket keeps.
  std::vector<std::string> k1_bodies;
  bool old_deleted = false;
  for (const auto& r : uploads()) {
    if (r.path == "/bkt/k1" && r.method == "PUT" && r.body != "" ) {
      // Body and encoding are joined so that one comparison covers both, as in
      // "second|application/json".
      k1_bodies.push_back(r.body + "|" + r.header("Content-Encoding").value_or("none"));
    }
    // A put without an encoding of its own must not invent a Content-Encoding header.
    if (r.path == "/bkt/k2" && r.method == "PUT") EXPECT_FALSE(r.header("Content-Encoding"));
    old_deleted = old_deleted || (r.path == "/bkt/old" && r.method == "DELETE");
  }
  ASSERT_FALSE(k1_bodies.empty());
  EXPECT_EQ(k1_bodies.back(), "second|application/json");
  // Retries may repeat a body, so "first, first, second" is fine. What must not occur is an older
  // body after a newer one. Looking at neighbours is enough, because with two possible bodies any
  // wrong order shows up in some adjacent pair.
  for (std::size_t i = 1; i < k1_bodies.size(); ++i) {
    EXPECT_FALSE(k1_bodies[i - 1].starts_with("second") && k1_bodies[i].starts_with("first"));
  }
  EXPECT_TRUE(old_deleted);
}

// Each put takes 61 bytes, 60 of body and 1 of name. The first fits into 100, while the second
// would bring the total to 122 and is refused.
TEST_F(SpooledStorage, AFullSpoolRefusesPutsNamingTheStorageAndTheLimitAndLosesNothing) {
  store_away = true;
  ASSERT_NO_FATAL_FAILURE(create_spooled(100));
  ASSERT_EQ(ingest(put("demo/a", std::string(60, 'a'))), host::InsertionOutcome::Inserted);
  auto refused = ingest(put("demo/b", std::string(60, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "Put operation failed: Spool of storage 'storage' is full: 1 entries (61 bytes) wait for upload and max_bytes is 100; "
      "the put is refused"))
      << refused.error().to_string();
  store_away = false;
  ASSERT_TRUE(drained());
  // The same put is accepted now, because the finished upload has given its room back.
  ASSERT_EQ(ingest(put("demo/b", std::string(60, 'b'))), host::InsertionOutcome::Inserted);
  ASSERT_TRUE(drained());
  std::vector<std::string> stored;
  for (const auto& r : uploads()) {
    if (r.header("Content-Length") != "0") stored.push_back(r.path);
  }
  EXPECT_NE(std::find(stored.begin(), stored.end(), "/bkt/a"), stored.end());
  EXPECT_NE(std::find(stored.begin(), stored.end(), "/bkt/b"), stored.end());
}

// The 403 is final for the entry, so here the spool empties by dropping it and not by uploading
// it. The single warning is the trace that remains, and it must carry the store's reason.
TEST_F(SpooledStorage, AnUploadTheStoreRefusesForGoodIsDroppedWithAWarning) {
  refuse_uploads = true;
  test::LogCapture records(log::kLibTarget, spdlog::level::warn);
  ASSERT_NO_FATAL_FAILURE(create_spooled());
  ASSERT_EQ(ingest(put("demo/denied", "x")), host::InsertionOutcome::Inserted);
  ASSERT_TRUE(drained());
  std::size_t dropped = 0;
  for (const auto& t : records.texts()) {
    if (t.starts_with("Storage 'storage': the spooled put of 'denied' is dropped, as the store refuses it: ")) {
      ++dropped;
      EXPECT_NE(t.find("AccessDenied"), std::string::npos) << t;
    }
  }
  EXPECT_EQ(dropped, 1u);
}

TEST_F(SpooledStorage, EntriesLeftByAnEarlierRunAreUploadedAtCreation) {
  {
    // Uses the directory that create_spooled configures. No drainer runs on a spool opened by
    // itself, so the entry stays there, and the end of this scope closes the spool before the
    // storage opens it.
    auto spool = spool::Spool::open({dir.path() + "/spool", 1 << 20}, "storage", "bkt");
    ASSERT_TRUE(spool) << spool.error().to_string();
    ASSERT_TRUE(host.run((*spool)->append("left/over", put("demo/left/over", "kept"))));
    auto other = spool::Spool::open({dir.path() + "/other", 1 << 20}, "storage", "another-bucket");
    ASSERT_TRUE(other);
  }
  ASSERT_NO_FATAL_FAILURE(create_spooled());
  ASSERT_TRUE(drained());
  auto sent = uploads();
  // One request and no more: the store accepts the first attempt, and the entry is gone after
  // that.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/bkt/left/over");
  EXPECT_EQ(sent[0].body, "kept");
}

// Fills every upload slot and leaves six more entries waiting, then releases the storage. The
// uploads in flight are finished in both cases; on_closure decides whether the waiting six survive
// on disk.
TEST_F(SpooledStorage, ReleaseStartsNoFurtherUploadKeepsTheRestOrDiscardsItWithTheBucket) {
  struct Case {
    const char* on_closure;
    bool kept;
  };
  for (const Case c : {Case{"do_nothing", true}, Case{"destroy_bucket", false}}) {
    SCOPED_TRACE(c.on_closure);
    // A new directory for each round, or the second would start with the entries kept by the
    // first.
    test::TempDir spool_dir;
    // With 503 answers the uploads keep their slots while they retry, so the six others cannot
    // start.
    store_away = true;
    nlohmann::json cfg = {{"bucket", "bkt"},
                          {"on_closure", c.on_closure},
                          {"spool", {{"path", spool_dir.path()}, {"max_bytes", 1 << 20}}},
                          {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
    auto created = host.run(backend::create_storage(
        backend::VolumeSettings{server.endpoint(), std::string("us-east-1"), std::nullopt},
        test::make_storage_config("demo/**", cfg, "demo")));
    ASSERT_TRUE(created) << created.error().to_string();
    storage = std::move(*created);
    const std::size_t waiting = 6;
    // The server keeps the requests of the earlier round, which used the same object names, so
    // counting starts after them.
    const std::size_t earlier_requests = server.requests().size();
    for (std::size_t i = 0; i < spool::kUploadsInFlight + waiting; ++i) {
      ASSERT_EQ(ingest(put("demo/n" + std::to_string(i), "1234")), host::InsertionOutcome::Inserted);
    }
    // Released once every upload slot is taken, however slowly the machine
    // lets the drainer start them.
    auto uploads_started = [&] {
      // Counts distinct paths, not requests: retries of a few uploads would otherwise reach the
      // number before all slots are taken.
      std::set<std::string> paths;
      auto all = server.requests();
      for (std::size_t i = earlier_requests; i < all.size(); ++i) {
        if (all[i].method == "PUT" && all[i].path != "/bkt") paths.insert(all[i].path);
      }
      return paths.size();
    };
    // Up to 400 waits of 50 ms, about 20 s, before the assertion below gives up.
    for (int i = 0; i < 400 && uploads_started() < spool::kUploadsInFlight; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(uploads_started(), spool::kUploadsInFlight);
    test::LogCapture records(log::kLibTarget, spdlog::level::warn);
    // The uploads in flight end once the store is back, within their deadline;
    // the release waits for them and starts none of the others.
    std::thread back([this] {
      // The delay lets the release begin while the store is still away. It needs a thread of its
      // own because the reset blocks until the uploads in flight have ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      store_away = false;
    });
    storage.reset();
    back.join();
    // Entries are taken in order, so the six left have the highest numbers. Their 7 bytes are a
    // name such as "n10" and the body "1234", which holds as long as those numbers have two
    // digits.
    const std::string left = fmt::format(
        "Storage 'storage' released with {} entries ({} bytes) left in its spool '{}/spool.db'; "
        "they are uploaded at the next start",
        waiting, waiting * 7, spool_dir.path());
    auto texts = records.texts();
    // The message must appear when the entries are kept and must be missing when they are
    // discarded.
    EXPECT_EQ(std::find(texts.begin(), texts.end(), left) != texts.end(), c.kept)
        << fmt::format("{}", fmt::join(texts, "\n"));
    // Opening the directory again shows that the release has let go of it, and reads what is
    // really on disk.
    auto reopened = spool::Spool::open({spool_dir.path(), 1 << 20}, "storage", "bkt");
    ASSERT_TRUE(reopened);
    EXPECT_EQ((*reopened)->index().depth().entries, c.kept ? waiting : 0u);
  }
}

// A router restarted while the store is away still gets its storage: the
// bucket is set up by the drainer once the store answers, before any upload.
TEST_F(SpooledStorage, CreatedWhileTheStoreIsAwayTheBucketIsSetUpBeforeTheFirstUpload) {
  // The store is away in two ways: it answers 503, or the connection is refused before a request
  // reaches the server.
  for (const bool refused_connections : {false, true}) {
    SCOPED_TRACE(refused_connections ? "connections refused" : "503 answers");
    test::TempDir spool_dir;
    std::optional<test::FaultProxy> proxy;
    const std::size_t earlier_requests = server.request_count();
    if (refused_connections) {
      // The proxy stands in front of the same server, so both rounds can be judged by the requests
      // recorded there.
      proxy.emplace(server.endpoint());
      proxy->set_fault(test::ProxyFault::refuse());
      endpoint = proxy->endpoint();
    } else {
      answer_bucket(503, "ServiceUnavailable");
    }
    request_deadline = std::chrono::milliseconds(800);
    test::LogCapture records(log::kLibTarget, spdlog::level::warn);
    ASSERT_NO_FATAL_FAILURE(create(
        {{"spool", {{"path", spool_dir.path()}, {"max_bytes", 1 << 20}}}, {"on_closure", "do_nothing"}}));
    auto texts = records.texts();
    const auto warned = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("Storage 'storage': bucket 'bkt' could not be set up, as the store does not answer (");
    });
    ASSERT_NE(warned, texts.end()) << fmt::format("{}", fmt::join(texts, "\n"));
    EXPECT_NE(warned->find(refused_connections ? "Couldn't create or associate bucket 'bkt': " : "HTTP 503"),
              std::string::npos)
        << *warned;
    EXPECT_NE(warned->find("puts and deletes are spooled until it answers"), std::string::npos) << *warned;
    EXPECT_EQ(storage->get_admin_status()["bucket_set_up"], false);

    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ingest(put("demo/k" + std::to_string(i), "v" + std::to_string(i))), host::InsertionOutcome::Inserted);
    }
    ASSERT_EQ(ingest(del("demo/old")), host::InsertionOutcome::Deleted);
    // Longer than the first pauses of the set-up's retries.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Refused connections leave the count unchanged, while the 503 round has recorded set-up
    // attempts. Comparing the equality with the flag covers both.
    EXPECT_EQ(server.request_count() == earlier_requests, refused_connections);
    for (std::size_t i = earlier_requests; i < server.request_count(); ++i) {
      EXPECT_EQ(server.requests()[i].path, "/bkt") << "uploaded before the bucket was set up";
    }
    // Three puts and one delete on four different names, so none has replaced another.
    EXPECT_EQ(spooled_entries(), 4u);

    // The bucket's answer is put right before the proxy opens, so the first request let through
    // already meets it.
    answer_bucket(200);
    if (proxy) proxy->set_fault(test::ProxyFault::pass_through());
    ASSERT_TRUE(drained());
    EXPECT_EQ(storage->get_admin_status()["bucket_set_up"], true);
    auto requests = server.requests();
    // Cuts off the earlier round's requests, so that the positions and the map below describe this
    // round alone.
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(earlier_requests));
    std::optional<std::size_t> last_bucket_request, first_upload;
    std::map<std::string, std::string> sent;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.path == "/bkt") {
        EXPECT_EQ(r.method, "PUT");
        last_bucket_request = i;
      } else {
        if (!first_upload) first_upload = i;
        // Keyed by method and path, so the comparison below also fails on an upload nobody asked
        // for.
        sent[r.method + " " + r.path] = r.body;
      }
    }
    ASSERT_TRUE(last_bucket_request);
    ASSERT_TRUE(first_upload);
    // The set-up's attempts, answered 503 but the last, all come first.
    EXPECT_LT(*last_bucket_request, *first_upload);
    EXPECT_EQ(sent, (std::map<std::string, std::string>{
                        {"PUT /bkt/k0", "v0"}, {"PUT /bkt/k1", "v1"}, {"PUT /bkt/k2", "v2"}, {"DELETE /bkt/old", ""}}));
    // The storage must be gone before the round ends, as its spool directory and the proxy are
    // destroyed there.
    storage.reset();
    endpoint.clear();
  }
}

// Once the store answers, a refusal of the set-up keeps every entry waiting
// (an upload now would be dropped as NoSuchBucket), and our own bucket found
// there is taken, as an unanswered attempt of ours may have made it.
TEST_F(SpooledStorage, ASetUpRefusedOnceTheStoreAnswersKeepsTheEntriesAndOurOwnBucketIsTaken) {
  // The creation has to meet a 503, which lets a spooled storage start without its bucket. A 403
  // at this point would fail the creation, so the refusal is set only afterwards.
  answer_bucket(503, "ServiceUnavailable");
  request_deadline = std::chrono::milliseconds(500);
  test::LogCapture records(log::kLibTarget, spdlog::level::warn);
  ASSERT_NO_FATAL_FAILURE(create_spooled());
  answer_bucket(403, "AccessDenied");
  ASSERT_EQ(ingest(put("demo/k", "v")), host::InsertionOutcome::Inserted);
  auto bucket_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/bkt";
    return n;
  };
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& t : records.texts()) {
      n += t.starts_with("Storage 'storage': the store refuses to set up bucket 'bkt', the spooled entries "
                         "wait and the set-up is tried again: ");
    }
    return n;
  };
  // At least two refused attempts: the pauses before them are 0.5 and 1 s.
  const std::size_t before = bucket_requests();
  // Gives the attempts about 10 s, in 100 rounds of 100 ms.
  for (int i = 0; i < 100 && bucket_requests() < before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(bucket_requests(), before + 3);
  EXPECT_EQ(refusals(), 1u) << "warned once, however often refused";
  // Nothing may be sent for the object while the bucket is missing, and the entry must still be
  // there.
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(spooled_entries(), 1u);
  EXPECT_EQ(storage->get_admin_status()["bucket_set_up"], false);

  // This code counts as success for a set-up that was left open, so the entry is uploaded although
  // the bucket was never answered with 200.
  answer_bucket(409, "BucketAlreadyOwnedByYou");
  ASSERT_TRUE(drained());
  EXPECT_EQ(storage->get_admin_status()["bucket_set_up"], true);
  auto texts = records.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Storage 'storage': bucket 'bkt' existed when its set-up could be completed (an unanswered "
                      "attempt of this storage may have made it); it is used"),
            texts.end())
      << fmt::format("{}", fmt::join(texts, "\n"));
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, "v");
}

// The storage is told to destroy its bucket, but its set-up never succeeded, so the release must
// warn and leave the bucket alone.
TEST_F(SpooledStorage, ABucketNeverSetUpIsNotTornDown) {
  answer_bucket(503, "SlowDown");
  request_deadline = std::chrono::milliseconds(500);
  ASSERT_NO_FATAL_FAILURE(create_spooled(1 << 20, {{"on_closure", "destroy_bucket"}}));
  ASSERT_EQ(ingest(put("demo/k", "v")), host::InsertionOutcome::Inserted);
  // Captured from here on, so the warning given at creation is not among the records.
  test::LogCapture records(log::kLibTarget, spdlog::level::warn);
  storage.reset();
  auto texts = records.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Close S3 storage: bucket 'bkt' was never set up (the store did not answer while the "
                      "storage was in use), so there is no bucket to destroy"),
            texts.end())
      << fmt::format("{}", fmt::join(texts, "\n"));
  // No object was uploaded or deleted and no listing was asked for: the requests are attempts to
  // create the bucket, on its own path and with PUT.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/bkt") << r.method << " " << r.target;
  for (const auto& r : server.requests()) EXPECT_EQ(r.method, "PUT") << r.target;
}

// Only waiting for the store lets a storage be created without its bucket:
// a refusal fails the creation as it does without a spool, and without a
// spool even an absent store does.
TEST_F(SpooledStorage, ABucketRefusalOrAStoreAwayWithoutSpoolFailsTheCreation) {
  struct Case {
    int status;
    const char* code;
    bool spooled;
  };
  // The first four rows show that a spool does not soften a refusal. The last takes the spool
  // away, and then the 503 that would otherwise be waited out fails the creation too.
  for (const Case c : {Case{403, "AccessDenied", true}, Case{409, "BucketAlreadyExists", true},
                       Case{400, "InvalidBucketName", true}, Case{403, "SignatureDoesNotMatch", true},
                       Case{503, "ServiceUnavailable", false}}) {
    SCOPED_TRACE(c.code);
    answer_bucket(c.status, c.code);
    test::TempDir spool_dir;
    nlohmann::json cfg = {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
    if (c.spooled) cfg["spool"] = {{"path", spool_dir.path()}, {"max_bytes", 1 << 20}};
    s3::ClientSettings settings;
    // Keeps the 503 row short, since that answer is one the client retries.
    settings.request_deadline = std::chrono::milliseconds(500);
    test::LogCapture records(log::kLibTarget, spdlog::level::warn);
    auto created = host.run(backend::create_storage(
        backend::VolumeSettings{server.endpoint(), std::string("us-east-1"), std::nullopt, nullptr, settings},
        test::make_storage_config("demo/**", cfg, "demo")));
    ASSERT_FALSE(created);
    const std::string text = created.error().to_string();
    EXPECT_TRUE(text.starts_with(fmt::format("Couldn't create storage: Couldn't associate bucket 'bkt': HTTP {}",
                                             c.status)))
        << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    // A creation that fails reports through its error alone, without a warning as well. The
    // streamed front() is evaluated only if the check fails, so it is not called on an empty list.
    EXPECT_TRUE(records.texts().empty()) << records.texts().front();
  }
}

TEST(SpoolProperty, RefusedConfigurationsSayWhy) {
  // The directory, the server and the runtime are declared before the storages made below, so they
  // are destroyed after them.
  test::TempDir dir;
  test::FakeStoreServer server;
  host::HostRuntime host;
  auto make = [&](nlohmann::json properties) {
    nlohmann::json cfg = {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
    // A case's properties are laid over a configuration that is valid without them, so the refusal
    // comes from those properties.
    cfg.update(properties);
    return host.run(backend::create_storage(
        backend::VolumeSettings{server.endpoint(), std::string("us-east-1"), std::nullopt},
        test::make_storage_config("demo/**", cfg, "demo")));
  };
  const std::string shape =
      "Optional property `spool` must be an object with `path` (a directory, as a string) and "
      "`max_bytes` (a whole number of bytes, at least 1)";
  const std::string path = dir.path() + "/s";
  struct Case {
    nlohmann::json properties;
    std::string starts_with;
  };
  // The malformed spools share one message, whether a member is missing, has the wrong type or is
  // out of range. The read-only row has a well-formed spool and is refused for the combination.
  const std::vector<Case> cases = {
      {{{"spool", "dir"}}, shape},
      {{{"spool", {{"path", path}}}}, shape},
      {{{"spool", {{"path", 7}, {"max_bytes", 10}}}}, shape},
      {{{"spool", {{"path", ""}, {"max_bytes", 10}}}}, shape},
      {{{"spool", {{"path", path}, {"max_bytes", 0}}}}, shape},
      {{{"spool", {{"path", path}, {"max_bytes", -5}}}}, shape},
      {{{"spool", {{"path", path}, {"max_bytes", 1.5}}}}, shape},
      {{{"spool", {{"path", path}, {"max_bytes", "10"}}}}, shape},
      {{{"read_only", true}, {"spool", {{"path", path}, {"max_bytes", 10}}}},
       "A read-only storage takes no `spool`: it has no puts or deletes to keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties.dump());
    auto created = make(c.properties);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().to_string().starts_with(c.starts_with)) << created.error().to_string();
  }
  EXPECT_EQ(server.request_count(), 0u);  // refused before any request

  // A spool already in use, and a damaged one: refused, naming the directory or the file.
  auto first = make({{"spool", {{"path", path}, {"max_bytes", 1e6}}}});
  ASSERT_TRUE(first) << first.error().to_string();
  // The first storage is still alive and holds the directory, so a second one on the same path is
  // refused.
  auto second = make({{"spool", {{"path", path}, {"max_bytes", 10}}}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with("Couldn't create storage 'storage': Spool directory '" +
                                                     path + "' is in use by another storage"))
      << second.error().to_string();
  const std::string damaged_dir = dir.path() + "/damaged";
  // The directory is made by hand so that a file with the spool's own name can be there before the
  // storage opens it.
  std::filesystem::create_directories(damaged_dir);
  { std::ofstream(damaged_dir + "/spool.db") << "garbage, not a database"; }
  auto damaged = make({{"spool", {{"path", damaged_dir}, {"max_bytes", 10}}}});
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("Couldn't create storage 'storage': Spool file '" +
                                                      damaged_dir + "/spool.db' is damaged"))
      << damaged.error().to_string();
}

}  // namespace
}  // namespace kb::backend
