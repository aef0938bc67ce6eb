// The tool in front of a server that answers with bytes no well-behaved
// store sends: it prints valid UTF-8 JSON and escaped text, and never aborts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_s3_server.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The doubled braces are fmt's escapes for single ones, and the one {} takes the server's address.
// The result is JSON5, with unquoted names, single quotes and trailing commas.
std::string config_for(const FakeStoreServer& server) {
  return fmt::format(R"({{
  volumes: {{ s3: {{ url: '{}', region: 'default' }} }},
  storages: {{
    demo: {{ key_expr: 'demo/**', strip_prefix: 'demo',
            volume: {{ id: 's3', bucket: 'bkt', reuse_bucket: true,
                      private: {{ access_key: 'AK', secret_key: 'SK' }} }} }},
  }},
}})",
                     server.endpoint());
}

// accept gives false where parse would throw, so the tests assert on this first and a bad output
// fails the case with its text shown.
bool parses_as_json(const std::string& text) {
  // Refuses bytes that are not UTF-8.
  return nlohmann::json::accept(text);
}

// The same header value is printed in two ways. JSON output puts U+FFFD where bytes aren't valid
// UTF-8, while plain output writes such bytes and control characters as \x and two hex digits.
TEST(CliHostileServer, AnEncodingOfBytes0x80To0xFFPrintsValidJsonAndEscapedText) {
  FakeStoreServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.method != "GET") return FakeResponse{};
    return FakeResponse{200, {{"Content-Encoding", "text/\xFF\xFE\x80\x1b[31m"}}, "hello"};
  });
  TempDir dir;
  std::string config = dir.write("config.json5", config_for(server));

  auto json = run_tool({{"-c", config, "get", "demo/x", "--json"}});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_TRUE(parses_as_json(json.out)) << json.out;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["key"], "demo/x");
  EXPECT_EQ(j["text"], "hello");
  EXPECT_THAT(j["encoding"].get<std::string>(), HasSubstr("\xEF\xBF\xBD"));  // U+FFFD

  auto text = run_tool({{"-c", config, "get", "demo/x"}});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The doubled backslashes stand for single ones in the output: the byte 0xFF is printed as the
  // four characters \xff. Of the colour sequence only the ESC byte is escaped, and "[31m" stays as
  // plain text.
  EXPECT_EQ(text.out, "demo/x (text/\\xff\\xfe\\x80\\x1b[31m): hello\n");
}

TEST(CliHostileServer, KeysWithControlsAreEscapedOnTheTerminal) {
  FakeStoreServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.method != "GET") return FakeResponse{};
    return FakeResponse{200, {{"Content-Encoding", "text/plain"}}, "v"};
  });
  TempDir dir;
  std::string config = dir.write("config.json5", config_for(server));
  // Printed raw, the newline would start a second line that looks like another reply, and ESC ] 0
  // ; up to BEL would set the terminal's title. Escaped as \x0a, \x1b and \x07, they leave the
  // output on one line.
  auto r = run_tool({{"-c", config, "get", "demo/a\ndemo/forged (text/plain): x\x1b]0;t\x07"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "demo/a\\x0ademo/forged (text/plain): x\\x1b]0;t\\x07 (text/plain): v\n");
}

// Every request is refused, so the storage can't be created. Status must still print its JSON,
// with the error inside the storage's entry, and exit with 1.
TEST(CliHostileServer, AStorageErrorHoldingAServerBodyThatIsNotUtf8PrintsValidStatus) {
  FakeStoreServer server;
  const std::string body = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no \xFF\xFE\x1b[2J "
                           "entry</Message></Error>";
  // By value: the server may still answer while the test's locals go.
  server.set_handler([body](const RecordedRequest&) {
    return FakeResponse{403, {{"Content-Type", "application/xml"}}, body};
  });
  TempDir dir;
  std::string config = dir.write("config.json5", config_for(server));
  auto r = run_tool({{"-c", config, "status"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the storage was not created
  ASSERT_TRUE(parses_as_json(r.out)) << r.out;
  auto j = nlohmann::json::parse(r.out);
  // On a missing entry operator[] would add a null, for which contains gives false, so the check
  // fails without throwing.
  ASSERT_TRUE(j["storages"]["demo"].contains("error")) << r.out;
  // The message on standard error is escaped too.
  EXPECT_THAT(r.err, HasSubstr("storage 'demo': not created: "));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.err, Not(HasSubstr("\xFF")));
}

// The listing names two keys, 'a' and 'denied', and reading the second gives 403. One unreadable
// match must not hide the other, but it does change the exit code.
TEST(CliHostileServer, AQueryWhoseMatchesCannotBeReadPrintsWhatItCouldAndExitsOne) {
  FakeStoreServer server;
  server.set_handler([](const RecordedRequest& r) {
    if (r.method != "GET") return FakeResponse{};
    // The listing is a GET as well, so it has to be told apart by its query before the object
    // paths are looked at.
    if (r.query.find("list-type=2") != std::string::npos) {
      return FakeResponse{200, {}, "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key>"
                                   "</Contents><Contents><Key>denied</Key></Contents></ListBucketResult>"};
    }
    if (r.path == "/bkt/denied") {
      return FakeResponse{403, {}, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"};
    }
    return FakeResponse{200, {{"Content-Encoding", "text/plain"}}, "v"};
  });
  TempDir dir;
  std::string config = dir.write("config.json5", config_for(server));
  auto r = run_tool({{"-c", config, "get", "demo/**"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "demo/a (text/plain): v\n");
  // The object is named by its key in the bucket, without the stripped "demo" prefix, while the
  // reply printed for 'a' has it back as demo/a.
  EXPECT_THAT(r.err, HasSubstr("Unable to retrieve matched object \"denied\" from storage"));
  EXPECT_THAT(r.err, HasSubstr("demo: Get operation failed: 1 matched object(s) of bucket 'bkt' could not be read"));
  // A reply did come, so the failure must not be reported as an empty result.
  EXPECT_THAT(r.err, Not(HasSubstr("no replies")));
}

}  // namespace
}  // namespace kb::test
