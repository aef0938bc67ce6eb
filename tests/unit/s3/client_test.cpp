/*
 * Drives the S3 client against a scripted server and checks both sides of each exchange: the
 * result or error the caller gets, and the requests that really arrived. Answers are scripted
 * first, one at a time with push or for all requests with a handler, then the operation runs to
 * its end and the server's count tells how many attempts were made. Retry pauses are cut to
 * milliseconds so that many attempts fit into a short test. The last two tests create their own
 * client, for TLS and for endpoint parsing.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "src/s3/client.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/retry_policy.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

using test::Fault;
using test::FakeResponse;
using test::FakeStoreServer;
using test::RecordedRequest;

// Both the client's credentials and the search through the log lines use this constant, so the
// search looks for the very secret that signed the requests.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Each test gets a fresh fixture from gtest, and with it a server whose request count starts at
// zero. Clients are locals of the test body, so they are gone before the server is.
class ClientOnFakeServer : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make_client(ClientSettings settings = {}) {
    // These two overwrite whatever pauses the caller set; the other settings pass through as
    // given.
    settings.retry.base = std::chrono::milliseconds(1);
    settings.retry.cap = std::chrono::milliseconds(5);
    auto c = Client::create(Credentials{"AKIDEXAMPLE", SecretString(kSecret), std::nullopt, "test"},
                            std::string("eu-west-1"), server_.endpoint(), nullptr, settings);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    return c ? *c : nullptr;
  }

  template <class T>
  static T run(asio::awaitable<T> a) {
    // An awaitable can only be moved, hence the move although it came by value.
    return test::run_awaitable(std::move(a));
  }

  static const OperationError& operation_error(const Error& e) {
    // Stands in when the error is of another type, so that the test goes on to report mismatches
    // instead of dereferencing null. It is static because a reference to it is returned. Otherwise
    // the reference points into e, which must outlive its use.
    static const OperationError none{};
    const OperationError* s = e.as<OperationError>();
    EXPECT_NE(s, nullptr) << e.to_string();
    return s ? *s : none;
  }

  static FakeResponse xml(int status, std::string_view data_file) {
    return FakeResponse{status, {{"Content-Type", "application/xml"}}, test::read_test_data(data_file)};
  }

  FakeStoreServer server_;
};

TEST_F(ClientOnFakeServer, RetriesATransientAnswerAndSignsEveryAttempt) {
  // Only the first request gets the 503; the server answers 200 once nothing is scripted, so the
  // second attempt succeeds.
  server_.push(xml(503, "s3-xml/error-slow-down.xml"));
  auto client = make_client();
  auto r = run(client->put_object({"b", "k", {'h', 'i'}, "application/octet-stream", "text/plain"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A retry must send the body again in full and carry its own hash and authorization, so both
  // requests are held to the same checks.
  for (const auto& q : reqs) {
    EXPECT_EQ(q.body, "hi");
    EXPECT_EQ(q.header("x-amz-content-sha256"), sha256_hex(std::string_view("hi")));
    auto auth = q.header("Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << *auth;
    // The region in the signature's scope is the one given to Client::create.
    EXPECT_NE(auth->find("/eu-west-1/s3/aws4_request"), std::string::npos);
  }
}

// The first three rows repeat until time runs out, so their count depends on speed and has only a
// wide range. A cut body stops at exactly 3 attempts although 2000 are allowed. Where no complete
// answer arrived, the status is 0, even for the cut body that began as a 200.
TEST_F(ClientOnFakeServer, RetriesUntilTheDeadlineWhatWaitingMendsAndThriceTheRest) {
  struct Case {
    const char* name;
    FakeResponse response;
    ErrorKind kind;
    long status;
    const char* code;
    std::size_t min_attempts;
    std::size_t max_attempts;
  } cases[] = {
      {"503 storm", xml(503, "s3-xml/error-slow-down.xml"), ErrorKind::Service, 503, "SlowDown", 4, 2000},
      {"500 without body", FakeResponse{500}, ErrorKind::Service, 500, "", 4, 2000},
      {"reset", FakeResponse{200, {}, "", Fault::Reset}, ErrorKind::Transport, 0, "", 4, 2000},
      {"cut body", FakeResponse{200, {}, std::string(400, 'x'), Fault::CutBody}, ErrorKind::Transport, 0, "", 3, 3},
      // The idle limit ends the first attempt, the deadline the second.
      {"never answers", FakeResponse{200, {}, "", Fault::NeverAnswer}, ErrorKind::Timeout, 0, "", 2, 3},
  };
  ClientSettings settings;
  settings.idle_timeout = std::chrono::seconds(1);
  settings.request_deadline = std::chrono::milliseconds(1500);
  // High enough that the deadline, not this limit, ends the rows that keep retrying.
  settings.retry.max_attempts = 2000;
  // One request's rules alone: the client-wide bounds would space its attempts.
  settings.retry_quota.enabled = false;
  settings.send_rate.enabled = false;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client: libcurl itself resends once when a reused connection
    // dies before answering, which would blur the count of attempts.
    auto client = make_client(settings);
    // A handler gives the same answer to every attempt, where push would script only one.
    server_.set_handler([&](const RecordedRequest&) { return c.response; });
    const auto started = std::chrono::steady_clock::now();
    auto r = run(client->get_object("b", "some/key"));
    ASSERT_FALSE(r);
    const OperationError& e = operation_error(r.error());
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.operation, "GetObject");
    EXPECT_EQ(e.key, "some/key");
    // The server counts across all rows, so each row subtracts what came before it.
    const std::size_t made = server_.request_count() - seen;
    EXPECT_GE(made, c.min_attempts);
    EXPECT_LE(made, c.max_attempts);
    // The number of attempts told to the caller must be the number the server saw.
    EXPECT_EQ(static_cast<std::size_t>(e.attempts), made);
    // The deadline of 1500 ms covers all attempts and pauses together; the extra second is slack
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500 + 1000));
    seen = server_.request_count();
  }
}

// One answer is pushed per row. A second attempt would meet the server's plain 200 and turn the
// failure into a success, so a wrong retry shows in the result as well as in the count. The 403
// has no body, hence its empty code.
TEST_F(ClientOnFakeServer, DoesNotRetryAnswersThatWouldNotChange) {
  struct Case {
    FakeResponse response;
    long status;
    const char* code;
  } cases[] = {
      {xml(404, "s3-xml/error-no-such-key.xml"), 404, "NoSuchKey"},
      {xml(409, "s3-xml/error-bucket-already-owned-by-you.xml"), 409, "BucketAlreadyOwnedByYou"},
      {FakeResponse{403}, 403, ""},
  };
  auto client = make_client();
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server_.push(c.response);
    auto r = run(client->create_bucket("b", std::nullopt));
    ASSERT_FALSE(r);
    const OperationError& e = operation_error(r.error());
    EXPECT_EQ(e.kind, ErrorKind::Service);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.code, c.code);
    // The answer itself stays attached to the error, for callers that need more than the code.
    ASSERT_NE(e.raw, nullptr);
    EXPECT_EQ(e.raw->status, c.status);
    EXPECT_EQ(server_.request_count() - seen, 1u);
    seen = server_.request_count();
  }
}

TEST_F(ClientOnFakeServer, RefusesUnsendableRequestsWithoutSending) {
  auto client = make_client();
  // The refusals are gathered first and checked together below; the get is checked by itself, as
  // this list holds only Result<Answer>.
  std::vector<std::pair<const char*, Result<Answer>>> results;
  results.emplace_back("put with empty name", run(client->put_object({"b", "", {}})));
  results.emplace_back("delete with empty name", run(client->delete_object("b", "")));
  // A line break would end the header and let the rest of the value be read as a header of its
  // own.
  results.emplace_back("line break in encoding",
                       run(client->put_object({"b", "k", {}, "application/octet-stream", "text/plain;\nx"})));
  results.emplace_back("DEL in encoding",
                       run(client->put_object({"b", "k", {}, "application/octet-stream", "a\x7f"})));
  results.emplace_back("byte 1 in encoding",
                       run(client->put_object({"b", "k", {}, "application/octet-stream", "a\x01"})));
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(operation_error(r.error()).kind, ErrorKind::InvalidRequest);
    EXPECT_FALSE(is_retryable(operation_error(r.error())));
  }
  auto get = run(client->get_object("b", ""));
  ASSERT_FALSE(get);
  EXPECT_EQ(operation_error(get.error()).kind, ErrorKind::InvalidRequest);
  // Counted before the last put, which is valid and does reach the server.
  EXPECT_EQ(server_.request_count(), 0u);

  // Tab and bytes from 128 up are fine in a header value.
  ASSERT_TRUE(run(client->put_object({"b", "k", {}, "application/octet-stream", "a\tb\xc3\xa9"})));
}

// Runs the operations once in a fixed order, then compares the recorded requests by index, so a
// call added or moved above shifts the numbers below.
TEST_F(ClientOnFakeServer, SendsEachOperationInItsS3Form) {
  server_.set_handler([](const RecordedRequest& r) {
    // Must come before the next test: the request for a further page also contains list-type=2 and
    // would otherwise get the first page again.
    if (r.method == "GET" && r.query.starts_with("continuation-token"))
      return FakeResponse{200, {}, test::read_test_data("s3-xml/list-objects-v2-page2-last.xml")};
    if (r.method == "GET" && r.query.find("list-type=2") != std::string::npos)
      return FakeResponse{200, {}, test::read_test_data("s3-xml/list-objects-v2-page1-truncated.xml")};
    if (r.method == "GET") return FakeResponse{200, {{"Content-Encoding", "text/plain;x"}}, "body"};
    if (r.method == "POST") return FakeResponse{200, {}, test::read_test_data("s3-xml/delete-objects-response-mixed.xml")};
    if (r.method == "DELETE") return FakeResponse{204};
    return FakeResponse{200};
  });
  auto client = make_client();
  ASSERT_TRUE(run(client->create_bucket("b", "eu-west-1")));
  ASSERT_TRUE(run(client->create_bucket("b", std::nullopt)));
  ASSERT_TRUE(run(client->put_object({"b", "/a b/+%#?\xc3\xa9", {'x'}, "application/octet-stream", std::nullopt})));
  auto got = run(client->get_object("b", "a//b/./c"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content_encoding, "text/plain;x");
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), "body");
  auto page = run(client->list_objects_v2("b", std::nullopt));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_TRUE(page->is_truncated && page->next_continuation_token);
  // The token holds characters with a meaning in a query, so it must arrive escaped: "1a/+b=="
  // becomes 1a%2F%2Bb%3D%3D.
  auto last = run(client->list_objects_v2("b", "1a/+b=="));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->is_truncated);
  // One key needs XML escaping and one is absent; the absent one is still sent, as an empty Object
  // element.
  auto deleted = run(client->delete_objects("b", {std::string("k&<1>"), std::nullopt}));
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->errors.size(), 1u);
  EXPECT_EQ(deleted->errors[0].code, "AccessDenied");
  EXPECT_EQ(deleted->deleted.size(), 1u);
  ASSERT_TRUE(run(client->delete_object("b", "k")));
  ASSERT_TRUE(run(client->delete_bucket("b")));

  auto q = server_.requests();
  ASSERT_EQ(q.size(), 9u);
  EXPECT_EQ(q[0].method + " " + q[0].target, "PUT /b");
  EXPECT_NE(q[0].body.find("<LocationConstraint>eu-west-1</LocationConstraint>"), std::string::npos);
  EXPECT_EQ(q[1].method + " " + q[1].target, "PUT /b");
  EXPECT_EQ(q[1].body, "");
  // Slashes in the key stay as they are, so its leading slash gives a double one after the bucket,
  // while the blank, +, %, #, ? and the two bytes of the accented letter are escaped.
  EXPECT_EQ(q[2].target, "/b//a%20b/%2B%25%23%3F%C3%A9");
  EXPECT_EQ(q[2].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(q[2].header("Content-Length"), "1");
  // No encoding was given, so the header is left out rather than sent empty.
  EXPECT_EQ(q[2].header("Content-Encoding"), std::nullopt);
  // Empty and dot segments are part of the key; folding them as in a file path would ask for a
  // different object.
  EXPECT_EQ(q[3].method + " " + q[3].target, "GET /b/a//b/./c");
  EXPECT_EQ(q[4].target, "/b?list-type=2");
  // The query parameters are in alphabetical order, as the canonical form for signing wants them,
  // so the token precedes list-type.
  EXPECT_EQ(q[5].target, "/b?continuation-token=1a%2F%2Bb%3D%3D&list-type=2");
  EXPECT_EQ(q[6].method + " " + q[6].target, "POST /b?delete=");
  // The digest is computed over the body as received, so it also shows that the two belong
  // together.
  EXPECT_EQ(q[6].header("Content-MD5"), md5_base64(q[6].body));
  EXPECT_NE(q[6].body.find("<Key>k&amp;&lt;1&gt;</Key>"), std::string::npos) << q[6].body;
  EXPECT_NE(q[6].body.find("<Object></Object>"), std::string::npos) << q[6].body;
  // In quiet mode S3 reports only failures, and the caller would not learn which keys were
  // deleted.
  EXPECT_EQ(q[6].body.find("Quiet"), std::string::npos);
  EXPECT_EQ(q[7].method + " " + q[7].target, "DELETE /b/k");
  EXPECT_EQ(q[8].method + " " + q[8].target, "DELETE /b");
}

// An entry without a key is kept with its size and an empty optional, so leaving it out is up to
// the caller.
TEST_F(ClientOnFakeServer, ListingPassesEntriesWithoutKeyThrough) {
  server_.push(FakeResponse{200, {},
                            R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                            "<IsTruncated>false</IsTruncated>"
                            "<Contents><Size>3</Size><ETag>&quot;e&quot;</ETag></Contents>"
                            "<Contents><Key>a</Key><Size>1</Size></Contents>"
                            "</ListBucketResult>"});
  // The temporary client lives until the end of this full expression, which is after run has
  // returned.
  auto page = run(make_client()->list_objects_v2("b", std::nullopt));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(page->contents[0].key, std::nullopt);
  EXPECT_EQ(page->contents[0].size, 3);
  EXPECT_EQ(page->contents[1].key, "a");
}

TEST_F(ClientOnFakeServer, ReportsUnreadableSuccessAnswers) {
  auto client = make_client();
  // The document breaks off inside a key. The entry must not come through as "a", and asking again
  // is not worthwhile, so the error is not retryable.
  server_.push(FakeResponse{200, {}, "<ListBucketResult><Contents><Key>a"});
  auto broken = run(client->list_objects_v2("b", std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_EQ(operation_error(broken.error()).operation, "ListObjectsV2");
  EXPECT_FALSE(is_retryable(operation_error(broken.error())));
  // An error document inside a 200 answer is the error it describes.
  server_.push(xml(200, "s3-xml/error-slow-down.xml"));
  auto disguised = run(client->delete_objects("b", {std::string("k")}));
  ASSERT_FALSE(disguised);
  EXPECT_EQ(operation_error(disguised.error()).code, "SlowDown");
}

TEST_F(ClientOnFakeServer, TracesEachAttemptWithoutSecrets) {
  // Set up before the client makes any request, and at trace level, so that the line of each
  // attempt is caught.
  test::LogCapture capture(log::kClientTarget, spdlog::level::trace);
  server_.push(FakeResponse{503});
  auto client = make_client();
  ASSERT_TRUE(run(client->delete_object("b", "k")));
  auto texts = capture.texts();
  // One line per attempt: the scripted 503, then the server's plain 200.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("DELETE " + server_.endpoint() + "/b/k -> HTTP 503 (attempt 1)"), std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find("HTTP 200 (attempt 2)"), std::string::npos) << texts[1];
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(kSecret), std::string::npos);
    // Signature= is part of the Authorization header, so finding it would mean that the header had
    // been logged.
    EXPECT_EQ(t.find("Signature="), std::string::npos);
  }
}

// The redirect is reported, not followed. The 2000 header lines are short, but at 60 bytes of
// padding each they pass 65536 bytes in total, while the last row exceeds a limit with a single
// line, so the two give different texts.
TEST_F(ClientOnFakeServer, NamesARedirectsTargetAndAHeaderTooLargeWithoutCallingItMemory) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string want;  // in the error's text
  } cases[] = {
      {"redirect", FakeResponse{307, {{"Location", "http://elsewhere:9000/b/k"}}, ""},
       "HTTP 307: (redirected to http://elsewhere:9000/b/k)"},
      {"many header lines", FakeResponse{200, std::vector(2000, std::pair<std::string, std::string>("X-Pad", std::string(60, 'p'))), ""},
       "has a header larger than 65536 bytes"},
      {"one huge header line", FakeResponse{200, {{"X-Pad", std::string(300 * 1024, 'p')}}, ""},
       "a header line is larger than libcurl accepts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(c.response);
    const std::size_t before = server_.request_count();
    auto client = make_client();
    auto r = run(client->get_object("b", "k"));
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find("memory"), std::string::npos) << text;
    EXPECT_EQ(server_.request_count() - before, 1u) << "the same answer would come again";
  }
}

// A server that sends without end, for an object or for an answer that should
// be empty, fills no more than the bound, and the same answer is not fetched
// again.
TEST_F(ClientOnFakeServer, EndsAnyAnswerAtTheBoundOfAnObjectsBody) {
  ClientSettings settings;
  // 64 * 1024 is the 65536 named in the error text; the answer below is four times as large.
  settings.max_object_body_bytes = 64 * 1024;
  auto client = make_client(settings);
  const FakeResponse endless{200, {}, std::string(256 * 1024, 'b')};
  // Generic because the operations need not share a result type. A success gives an empty text,
  // which then fails the search for the message.
  const auto error_of = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  struct Case {
    const char* name;
    std::function<std::string()> call;  // the error's text
  } cases[] = {
      {"get", [&] { return error_of(run(client->get_object("b", "k"))); }},
      {"put", [&] { return error_of(run(client->put_object(PutObjectInput("b", "k", std::vector<std::uint8_t>{1, 2})))); }},
      {"delete", [&] { return error_of(run(client->delete_object("b", "k"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(endless);
    const std::size_t before = server_.request_count();
    const std::string error = c.call();
    EXPECT_NE(error.find("is larger than 65536 bytes"), std::string::npos) << error;
    EXPECT_EQ(server_.request_count() - before, 1u);
  }
}

// The server's certificate comes from one authority and the client is given the other, so the
// handshake fails before any request is sent. The error kind is Transport, as for a reset
// connection, which is retried; the single connection shows that this one is not.
TEST(ClientTls, DoesNotRetryAnUntrustedCertificate) {
  auto server_ca = test::make_test_ca("client-server");
  auto other_ca = test::make_test_ca("client-other");
  ASSERT_TRUE(server_ca && other_ca);
  FakeStoreServer server(test::FakeTlsIdentity{server_ca->server_cert.string(), server_ca->server_key.string()});
  auto client = Client::create(Credentials{"a", SecretString("s"), std::nullopt, "t"}, std::nullopt,
                               server.endpoint(), std::make_shared<const TlsSettings>(TlsSettings{other_ca->ca_pem}));
  ASSERT_TRUE(client);
  auto r = test::run_awaitable((*client)->delete_bucket("b"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<OperationError>(), nullptr);
  EXPECT_EQ(r.error().as<OperationError>()->kind, ErrorKind::Transport);
  EXPECT_EQ(server.connection_count(), 1);
  EXPECT_EQ(server.request_count(), 0u);
}

// The bracket around the IPv6 address is never closed. The mistake surfaces when the client is
// created, not at its first request.
TEST(ClientSetup, RefusesAnEndpointThatDoesNotParse) {
  auto c = Client::create(Credentials{"a", SecretString("s"), std::nullopt, "t"}, std::nullopt,
                          std::string("http://[::1"), nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().to_string().starts_with("Invalid endpoint: ")) << c.error().to_string();
}

}  // namespace
}  // namespace kb::s3
