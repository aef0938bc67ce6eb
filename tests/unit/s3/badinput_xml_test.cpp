// Malformed, truncated and huge answers from a scripted server to the S3
// client's listing, batch delete and error paths: a clear error, bounded
// memory, no crash.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/s3/client.hpp"
#include "tests/support/endless_body_server.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/peak_rss.hpp"
#include "tests/support/run_awaitable.hpp"
#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

using test::FakeResponse;
using test::FakeStoreServer;
using test::Fault;

std::shared_ptr<Client> make_client(const std::string& endpoint, ClientSettings settings = {}) {
  settings.retry.base = std::chrono::milliseconds(1);
  settings.retry.cap = std::chrono::milliseconds(5);
  auto c = Client::create(Credentials{"AKIDEXAMPLE", SecretString("secret-never-shown"), std::nullopt, "test"},
                          std::string("us-east-1"), endpoint, nullptr, settings);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? *c : nullptr;
}

const OperationError* operation_error_of(const Error& e) { return e.as<OperationError>(); }

std::string nested(int depth) {
  std::string s = "<ListBucketResult>";
  for (int i = 0; i < depth; ++i) s += "<Contents>";
  return s;
}

// Entities that would expand to gigabytes if a parser honoured the DTD.
std::string entity_bomb(std::string_view root) {
  std::string s = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c)
    s += fmt::format("<!ENTITY {} \"&{};&{};&{};&{};&{};&{};&{};&{};&{};&{};\">", c, c - 1, c - 1, c - 1, c - 1,
                     c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  s += fmt::format("]><{0}><Contents><Key>&j;</Key></Contents><Deleted><Key>&j;</Key></Deleted></{0}>", root);
  return s;
}

struct BadAnswer {
  std::string name;
  FakeResponse response;
};

// Success answers that no listing or delete result can be read from.
std::vector<BadAnswer> unreadable_success_answers() {
  const std::string page = test::read_test_data("s3-xml/list-objects-v2-page1-truncated.xml");
  std::string binary(4096, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37);
  return {
      {"empty", FakeResponse{200, {}, ""}},
      {"truncated", FakeResponse{200, {}, page.substr(0, page.size() / 3)}},
      {"cut short on the wire", FakeResponse{200, {}, page, Fault::CutBody}},
      {"html", FakeResponse{200, {{"Content-Type", "text/html"}}, "<html><body>Gateway</body></html>"}},
      {"binary", FakeResponse{200, {}, binary}},
      {"json", FakeResponse{200, {}, R"({"Contents":[{"Key":"a"}]})"}},
      {"deep nesting", FakeResponse{200, {}, nested(100'000)}},
      {"wrong root", FakeResponse{200, {}, "<Other><Contents><Key>a</Key></Contents></Other>"}},
      {"over the bound", FakeResponse{200, {}, "<ListBucketResult>" + std::string(kMaxXmlBodyBytes, ' ')}},
  };
}

TEST(BadInputXml, UnreadableListingsAreClearErrors) {
  FakeStoreServer server;
  auto client = make_client(server.endpoint());
  for (const auto& c : unreadable_success_answers()) {
    SCOPED_TRACE(c.name);
    server.set_handler([r = c.response](const test::RecordedRequest&) { return r; });
    auto page = test::run_awaitable(client->list_objects_v2("b", std::nullopt));
    ASSERT_FALSE(page.has_value()) << page->contents.size() << " entries";
    const OperationError* e = operation_error_of(page.error());
    ASSERT_NE(e, nullptr) << page.error().to_string();
    EXPECT_EQ(e->operation, "ListObjectsV2");
    EXPECT_NE(page.error().to_string().find("ListObjectsV2"), std::string::npos) << page.error().to_string();
    EXPECT_LT(page.error().to_string().size(), 4096u) << "an error line must not carry the body";
  }
}

TEST(BadInputXml, UnreadableDeleteResultsAreClearErrors) {
  FakeStoreServer server;
  auto client = make_client(server.endpoint());
  for (const auto& c : unreadable_success_answers()) {
    if (c.name == "wrong root") continue;  // a delete result without entries is still a result
    SCOPED_TRACE(c.name);
    server.set_handler([r = c.response](const test::RecordedRequest&) { return r; });
    auto result = test::run_awaitable(client->delete_objects("b", {std::string("k")}));
    ASSERT_FALSE(result.has_value());
    const OperationError* e = operation_error_of(result.error());
    ASSERT_NE(e, nullptr) << result.error().to_string();
    EXPECT_EQ(e->operation, "DeleteObjects");
    EXPECT_LT(result.error().to_string().size(), 4096u);
  }
}

// A parser that honoured the DTD would need gigabytes; ours reads the entity
// references as nothing or as their literal text, quickly.
TEST(BadInputXml, EntityExpansionIsNotHonoured) {
  FakeStoreServer server;
  auto client = make_client(server.endpoint());
  server.push(FakeResponse{200, {}, entity_bomb("ListBucketResult")});
  auto page = test::run_awaitable(client->list_objects_v2("b", std::nullopt));
  if (page) {
    for (const auto& o : page->contents) EXPECT_LT(o.key.value_or("").size(), 1000u);
  }
  server.push(FakeResponse{200, {}, entity_bomb("DeleteResult")});
  auto deleted = test::run_awaitable(client->delete_objects("b", {std::string("k")}));
  if (deleted) {
    for (const auto& k : deleted->deleted) EXPECT_LT(k.size(), 1000u);
  }
}

// Error answers whose bodies say nothing usable still give the status, and
// are retried or not by the status alone.
TEST(BadInputXml, GarbledErrorAnswersFallBackToTheStatus) {
  struct Case {
    std::string name;
    FakeResponse response;
    long status;
    bool retried;
  };
  const std::string slow_down = test::read_test_data("s3-xml/error-slow-down.xml");
  const std::vector<Case> cases = {
      {"html 403", FakeResponse{403, {}, "<html>Forbidden</html>"}, 403, false},
      {"truncated 503", FakeResponse{503, {}, slow_down.substr(0, slow_down.size() / 2)}, 503, true},
      {"binary 404", FakeResponse{404, {}, std::string("\x00\x01\xff\xfe", 4)}, 404, false},
      {"empty 500", FakeResponse{500, {}, ""}, 500, true},
      {"huge message 400",
       FakeResponse{400, {}, "<Error><Code>Bad</Code><Message>" + std::string(8 << 20, 'm') + "</Message></Error>"},
       400, false},
      {"cut 503", FakeResponse{503, {}, slow_down, Fault::CutBody}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStoreServer server;
    server.set_handler([r = c.response](const test::RecordedRequest&) { return r; });
    ClientSettings three_attempts;
    three_attempts.retry.max_attempts = 3;
    auto client = make_client(server.endpoint(), three_attempts);
    auto page = test::run_awaitable(client->list_objects_v2("b", std::nullopt));
    ASSERT_FALSE(page.has_value());
    const OperationError* e = operation_error_of(page.error());
    ASSERT_NE(e, nullptr) << page.error().to_string();
    if (c.status != 0) EXPECT_EQ(e->http_status, c.status);
    EXPECT_EQ(server.request_count(), c.retried ? 3u : 1u);
    // The whole text, rendered answer included, stays near the error-body bound.
    EXPECT_LT(e->debug().size(), ClientSettings{}.max_error_body_bytes + 4096) << e->debug().substr(0, 300);
  }
}

// Names of blanks alone are names like any other, in listings and delete results.
TEST(BadInputXml, KeysOfWhitespaceAloneAreKept) {
  for (const std::string key : {" ", "\t", "  \t ", "\r\n", "&#13;"}) {
    SCOPED_TRACE(key);
    const std::string expected = key == "&#13;" ? "\r" : key;
    auto page = parse_list_objects_v2("<ListBucketResult><Contents><Key>" + key +
                                      "</Key><Size>1</Size></Contents></ListBucketResult>");
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->contents.size(), 1u);
    EXPECT_EQ(page->contents[0].key, expected);
    auto deleted = parse_delete_result("<DeleteResult><Deleted><Key>" + key + "</Key></Deleted></DeleteResult>");
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(deleted->deleted, std::vector<std::string>{expected});
  }
}

struct Streamed {
  std::string name;
  test::EndlessBody body;
};

// Answers of hundreds of MiB are refused by the body bound while they arrive:
// the server gets to send little more than the bound, and the process does not
// grow by anything near the answer's size.
// A message the server blew up reaches the error line cut, whether an error
// answer or a listing that is one in disguise carries it.
TEST(BadInputXml, HugeServerMessagesAreCutInTheErrorLine) {
  const auto error_answer = [](int status, std::size_t message_bytes) {
    return FakeResponse{status, {},
                        "<Error><Code>AccessDenied</Code><Message>" + std::string(message_bytes, 'm') +
                            "</Message></Error>"};
  };
  const std::vector<BadAnswer> cases = {
      {"a listing of 3 MB that is an error", error_answer(200, 3'000'000)},
      {"403 of 60 KB", error_answer(403, 60'000)},
      {"503 of 60 KB", error_answer(503, 60'000)},
  };
  FakeStoreServer server;
  ClientSettings settings;
  settings.retry.max_attempts = 1;
  auto client = make_client(server.endpoint(), settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.response);
    auto page = test::run_awaitable(client->list_objects_v2("b", std::nullopt));
    ASSERT_FALSE(page.has_value());
    const std::string line = page.error().to_string();
    EXPECT_NE(line.find("AccessDenied: " + std::string(512, 'm') + "..."), std::string::npos) << line.substr(0, 800);
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 800);
  }
}

TEST(BadInputXml, HugeAnswersAreRefusedEarlyNotBuffered) {
  const std::uint64_t announced = 400ull << 20;
  const std::vector<Streamed> cases = {
      {"listing with length", {200, announced, false}},
      {"listing chunked", {200, announced, true}},
      {"error with length", {503, announced, false}},
      {"error chunked", {500, announced, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EndlessBodyServer server(c.body);
    ClientSettings settings;
    settings.retry.max_attempts = 1;
    auto client = make_client(server.endpoint(), settings);
    const bool reset = test::reset_peak_rss();
    const std::size_t before = test::current_rss_bytes();
    auto page = test::run_awaitable(client->list_objects_v2("b", std::nullopt));
    const std::size_t growth = test::peak_rss_growth_since(before);
    ASSERT_FALSE(page.has_value());
    ASSERT_NE(operation_error_of(page.error()), nullptr) << page.error().to_string();
    const std::uint64_t sent = server.body_bytes_sent();
    RecordProperty(c.name + " sent", std::to_string(sent));
    RecordProperty(c.name + " rss growth", std::to_string(growth));
    // Socket buffers on loopback hold a few MiB beyond what was read; an error
    // body is cut at its own, smaller bound.
    EXPECT_LT(sent, settings.max_xml_body_bytes + (32u << 20)) << page.error().to_string();
    if (c.body.status != 200) EXPECT_EQ(operation_error_of(page.error())->http_status, c.body.status);
    if (reset && test::kPeakRssReflectsBuffers) EXPECT_LT(growth, 3 * settings.max_xml_body_bytes) << "peak RSS grew by " << growth;
  }
}

}  // namespace
}  // namespace kb::s3
