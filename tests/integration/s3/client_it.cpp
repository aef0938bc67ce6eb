/*
 * Integration tests that drive the S3 client against a live store named by environment variables,
 * and skip when none is configured. The fixture supplies a client and a fresh bucket name, while
 * creating, emptying and deleting the bucket is left to each test body, in that order, since the
 * store refuses to delete a bucket that still holds keys. Calls on the client yield coroutines:
 * most are run to completion one at a time, but the paging test spawns its uploads on a thread
 * pool to keep many in flight. The TLS test stands outside the fixture, with an endpoint and
 * certificate roots of its own.
 */
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/s3/client.hpp"
#include "src/s3/retry_policy.hpp"
#include "tests/support/run_awaitable.hpp"

namespace kb::s3 {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so an empty endpoint skips the tests too.
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class ClientOnRgw : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = env("KB_S3_ENDPOINT");
    // Skipping in SetUp also keeps the test body from running, so no body meets the null client_.
    if (!endpoint_) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: run under scripts/with-rgw.sh";
    client_ = make_client(env("KB_S3_SECRET_KEY").value_or(""));
    ASSERT_NE(client_, nullptr);
    static int counter = 0;
    // The process id separates parallel runs, the counter separates tests within one process, and
    // the clock remainder, at most five digits, separates runs that reuse a process id.
    bucket_ = fmt::format("kb-it-client-{}-{}-{}", ::getpid(), ++counter,
                          std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  }

  // Takes the secret as an argument so that a test can build a client that differs from the
  // fixture's in nothing else. A failed creation is recorded and gives null.
  std::shared_ptr<Client> make_client(std::string secret) {
    auto c = Client::create(Credentials{env("KB_S3_ACCESS_KEY").value_or(""), SecretString(std::move(secret)),
                                        std::nullopt, "test"},
                            std::nullopt, endpoint_, nullptr);
    // The streamed message is evaluated only when the check fails, so error() is not reached on a
    // result that holds a client.
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? *c : nullptr;
  }

  template <class T>
  static T run(asio::awaitable<T> a) {
    return test::run_awaitable(std::move(a));
  }

  static const OperationError* s3(const Error& e) { return e.as<OperationError>(); }

  // Every key of the bucket, following the continuation tokens.
  std::vector<std::string> list_all(int* pages = nullptr) {
    std::vector<std::string> keys;
    std::optional<std::string> token;
    int n = 0;
    do {
      auto page = run(client_->list_objects_v2(bucket_, token));
      EXPECT_TRUE(page) << page.error().to_string();
      // EXPECT records the failure but does not leave the function, so the loop has to stop here
      // before the page is read. The keys gathered so far are still returned.
      if (!page) break;
      ++n;
      for (auto& o : page->contents) keys.push_back(o.key.value_or("<no key>"));
      // A last page clears the token, which ends the loop. A truncated page without a token ends
      // it too, but fails the check below instead of listing from the start again.
      token = page->is_truncated ? page->next_continuation_token : std::nullopt;
      EXPECT_EQ(page->is_truncated, token.has_value());
    } while (token);
    if (pages) *pages = n;
    return keys;
  }

  std::optional<std::string> endpoint_;
  std::shared_ptr<Client> client_;
  std::string bucket_;
};

TEST_F(ClientOnRgw, EveryOperationAgainstTheStore) {
  ASSERT_TRUE(run(client_->create_bucket(bucket_, std::nullopt)));
  // The store answers 200 to creating a bucket its owner already has.
  ASSERT_TRUE(run(client_->create_bucket(bucket_, std::nullopt)));

  // Keys that a careless URL path would merge or mangle: normalising would turn a//b into a/b and
  // a/./b/../c into a/c, and the fifth key mixes a space, reserved characters and a two-byte UTF-8
  // letter.
  const std::vector<std::pair<std::string, std::optional<std::string>>> objects = {
      {"a/b", "text/plain"},        {"/a/b", std::nullopt},       {"a//b", "application/json;x"},
      {"a/b/", std::nullopt},       {"sp ace+%#?\xc3\xa9", "application/custom;v=1"}, {"a/./b/../c", std::nullopt},
  };
  for (const auto& [key, encoding] : objects) {
    // The body names its key, so if two keys were merged the later upload would overwrite the
    // earlier one and the read-back below would show the wrong text.
    PutObjectInput in(bucket_, key, bytes("body of " + key), "application/octet-stream", encoding);
    auto put = run(client_->put_object(std::move(in)));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  PutObjectInput empty(bucket_, "empty", {});
  ASSERT_TRUE(run(client_->put_object(std::move(empty))));

  for (const auto& [key, encoding] : objects) {
    SCOPED_TRACE(key);
    auto got = run(client_->get_object(bucket_, key));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "body of " + key);
    // Compares optionals, so an object stored without an encoding must also come back without one.
    EXPECT_EQ(got->content_encoding, encoding);
  }
  auto empty_got = run(client_->get_object(bucket_, "empty"));
  ASSERT_TRUE(empty_got);
  EXPECT_TRUE(empty_got->body.empty());

  auto missing = run(client_->get_object(bucket_, "missing"));
  ASSERT_FALSE(missing);
  ASSERT_NE(s3(missing.error()), nullptr);
  EXPECT_EQ(s3(missing.error())->code, "NoSuchKey");
  EXPECT_EQ(s3(missing.error())->http_status, 404);

  auto listed = list_all();
  std::set<std::string> expected{"empty"};
  for (const auto& o : objects) expected.insert(o.first);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);

  auto not_empty = run(client_->delete_bucket(bucket_));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(s3(not_empty.error())->code, "BucketNotEmpty");

  ASSERT_TRUE(run(client_->delete_object(bucket_, "empty")));
  // S3 deletes are idempotent: removing a key that never existed is a success.
  ASSERT_TRUE(run(client_->delete_object(bucket_, "never-existed")));
  std::vector<std::optional<std::string>> keys;
  for (const auto& o : objects) keys.push_back(o.first);
  keys.push_back("also-missing");
  auto deleted = run(client_->delete_objects(bucket_, keys));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // The absent key is reported as deleted like the rest, so six objects plus one missing key give
  // seven entries and no errors.
  EXPECT_EQ(deleted->deleted.size(), keys.size());
  EXPECT_TRUE(deleted->errors.empty());
  EXPECT_TRUE(list_all().empty());

  ASSERT_TRUE(run(client_->delete_bucket(bucket_)));
  auto gone = run(client_->get_object(bucket_, "a/b"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(s3(gone.error())->code, "NoSuchBucket");
}

TEST_F(ClientOnRgw, ListsAndDeletesABucketOfManyPages) {
  ASSERT_TRUE(run(client_->create_bucket(bucket_, std::nullopt)));
  // S3 lists at most 1000 keys a page, so 2500 objects take three pages: 1000, 1000 and 500.
  constexpr int kObjects = 2500;
  constexpr int kInFlight = 64;
  asio::thread_pool pool(4);
  std::vector<std::future<Result<Answer>>> puts;
  int failures = 0;
  for (int i = 0; i < kObjects; ++i) {
    PutObjectInput in(bucket_, fmt::format("obj/{:05}", i), bytes(std::to_string(i)));
    puts.push_back(asio::co_spawn(pool, client_->put_object(std::move(in)), asio::use_future));
    // Waits for a full batch before starting the next, which bounds the uploads in flight. 2500 is
    // 39 batches of 64 and 4 left over, and the second condition collects those 4.
    if (puts.size() == kInFlight || i + 1 == kObjects) {
      for (auto& f : puts) failures += f.get() ? 0 : 1;
      puts.clear();
    }
  }
  ASSERT_EQ(failures, 0);

  int pages = 0;
  auto keys = list_all(&pages);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kObjects));
  // The count alone would miss a key repeated at a page boundary while another was dropped; the
  // set shows it.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  // One DeleteObjects request takes at most 1000 keys, hence batches starting at 0, 1000 and 2000,
  // the last cut to 500 by std::min.
  for (std::size_t from = 0; from < keys.size(); from += 1000) {
    std::vector<std::optional<std::string>> batch(keys.begin() + from,
                                                  keys.begin() + std::min(keys.size(), from + 1000));
    auto r = run(client_->delete_objects(bucket_, batch));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->deleted.size(), batch.size());
  }
  EXPECT_TRUE(list_all().empty());
  ASSERT_TRUE(run(client_->delete_bucket(bucket_)));
}

TEST_F(ClientOnRgw, AWrongSecretIsRefusedAndNotRetried) {
  auto wrong = make_client("not-the-secret");
  auto r = run(wrong->create_bucket(bucket_, std::nullopt));
  ASSERT_FALSE(r);
  ASSERT_NE(s3(r.error()), nullptr);
  // SignatureDoesNotMatch from AWS; the gateway with STS on says AccessDenied.
  EXPECT_THAT(s3(r.error())->code, ::testing::AnyOf("SignatureDoesNotMatch", "AccessDenied"));
  EXPECT_FALSE(is_retryable(*s3(r.error())));
  // The error text may end up in logs, so it must not carry the secret.
  EXPECT_EQ(r.error().to_string().find("not-the-secret"), std::string::npos);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Needs the store's TLS frontend and the authority that signed its certificate.
TEST(ClientOnRgwTls, TalksToTheStoreThroughTheConfiguredRootsOnly) {
  auto endpoint = env("KB_S3_TLS_ENDPOINT");
  auto ca_file = env("KB_S3_TLS_CA_FILE");
  if (!endpoint || !ca_file) GTEST_SKIP() << "KB_S3_TLS_ENDPOINT and KB_S3_TLS_CA_FILE are not both set";
  // Builds clients that differ only in their root certificates, so a different outcome between
  // them comes from the roots.
  auto client_with = [&](std::string pem) {
    auto c = Client::create(Credentials{env("KB_S3_ACCESS_KEY").value_or(""),
                                        SecretString(env("KB_S3_SECRET_KEY").value_or("")), std::nullopt, "test"},
                            std::nullopt, endpoint, std::make_shared<const TlsSettings>(TlsSettings{std::move(pem)}));
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  };
  const std::string bucket = fmt::format("kb-it-client-tls-{}", ::getpid());
  auto trusted = client_with(read_file(*ca_file));
  ASSERT_TRUE(test::run_awaitable(trusted->create_bucket(bucket, std::nullopt)));
  PutObjectInput in(bucket, "k", bytes("over tls"), "application/octet-stream", "text/plain");
  ASSERT_TRUE(test::run_awaitable(trusted->put_object(std::move(in))));
  auto got = test::run_awaitable(trusted->get_object(bucket, "k"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "over tls");

  auto untrusting = client_with("");
  auto refused = test::run_awaitable(untrusting->get_object(bucket, "k"));
  ASSERT_FALSE(refused);
  // A Transport error means the connection itself failed, as opposed to the store answering with
  // an S3 error code. The same object was read through the other client just before.
  EXPECT_EQ(refused.error().as<OperationError>()->kind, ErrorKind::Transport);

  ASSERT_TRUE(test::run_awaitable(trusted->delete_object(bucket, "k")));
  ASSERT_TRUE(test::run_awaitable(trusted->delete_bucket(bucket)));
}

}  // namespace
}  // namespace kb::s3
