// The tool against the local S3 server: what it writes is what any other S3
// client reads (curl here), and the other way round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the tool as a separate process against the S3 server named in the environment, and reaches
// the same buckets with signed curl requests, so that neither side is checked only against itself.
// The fixture builds two fresh bucket names and a configuration file before each test. Tests then
// go through tool(), which passes whatever file config_ names at that moment, and judge exit code,
// stdout and stderr separately. The buckets come into being when the tool creates its storages, so
// curl can use them only after a tool run.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The tag separates the two buckets of one test, the pid separates concurrent processes, and the
// clock separates tests within a process. The modulo caps the last part at ten digits, which helps
// to keep the name inside S3's 63-character limit.
std::string unique_bucket(const std::string& tag) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("kb-cli-{}-{}-{}", tag, getpid(), now % 1000000007);
}

// curl signing its requests, as another S3 tool sharing the bucket would.
struct Curl {
  // SetUp fills these by position, so reordering them would silently swap the endpoint and the
  // credentials.
  std::string endpoint, access, secret;

  std::vector<std::string> base() const {
    // -sS hides the progress meter but keeps error messages, which the assertions print from
    // stderr. UNSIGNED-PAYLOAD leaves the body out of the signature, so no hash of it has to be
    // worked out here.
    return {"-sS", "--aws-sigv4", "aws:amz:default:s3", "--user", access + ":" + secret, "-H",
            "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  }
  // GET of one object: its body, and its response headers in `headers`.
  ToolRun get(const std::string& bucket, const std::string& object, const TempDir& dir,
              std::string& headers) const {
    auto args = base();
    std::string header_file = dir.path() + "/headers";
    // Without -f curl would exit 0 on an HTTP error and hand back the error document as if it were
    // the object. -D sends the headers to a file, so stdout holds the body alone.
    args.insert(args.end(), {"-f", "-D", header_file, endpoint + "/" + bucket + "/" + object});
    auto r = run_program("/usr/bin/curl", {args});
    std::ifstream in(header_file);
    std::ostringstream s;
    s << in.rdbuf();
    // Line ends stay as CRLF, which lets tests match a header value up to its very end by
    // including \r\n.
    headers = s.str();
    return r;
  }
  ToolRun put(const std::string& bucket, const std::string& object, const std::string& body_file,
              const std::string& encoding) const {
    auto args = base();
    // -X PUT is needed because a data option alone makes curl send a POST. --data-binary sends the
    // file's bytes as they are, newlines included.
    args.insert(args.end(), {"-f", "-X", "PUT", "-H", "Content-Encoding: " + encoding, "--data-binary",
                             "@" + body_file, endpoint + "/" + bucket + "/" + object});
    return run_program("/usr/bin/curl", {args});
  }
};

// Each test runs on its own fixture object with new buckets, which is why tests can compare
// complete listings without meeting keys left by another test.
class CliRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = {env_or_empty("KB_S3_ENDPOINT"), env_or_empty("KB_S3_ACCESS_KEY"), env_or_empty("KB_S3_SECRET_KEY")};
    // The skip returns from SetUp before a configuration is written, and GoogleTest then does not
    // run the test body.
    if (curl_.endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: run through scripts/with-rgw.sh";
    prefixed_ = unique_bucket("p");
    plain_ = unique_bucket("r");
    // Has to follow the assignments above, because config_text embeds the endpoint, the
    // credentials and both bucket names.
    config_ = dir_.write("config.json", config_text({}));
  }

  // Storage "pre" strips kbit/pre; storage "raw" keeps whole keys; `extra` adds storages.
  std::string config_text(const std::string& extra) const {
    // Values are pasted into the JSON unescaped, so a quote or backslash in a credential would
    // break the file.
    auto props = [&](const std::string& bucket) {
      return fmt::format(R"({{ "id": "s3", "bucket": "{}", "reuse_bucket": true,
                 "private": {{ "access_key": "{}", "secret_key": "{}" }} }})",
                         bucket, curl_.access, curl_.secret);
    };
    // `extra` lands directly after the closing brace of "raw", so a non-empty value must start
    // with a comma. The // line in the text means that a strict JSON parser would refuse this
    // configuration.
    return fmt::format(R"({{
  // written by the test
  "volumes": {{ "s3": {{ "url": "{}", "region": "default" }} }},
  "storages": {{
    "pre": {{ "key_expr": "kbit/pre/**", "strip_prefix": "kbit/pre", "volume": {} }},
    "raw": {{ "key_expr": "kbit/raw/**", "volume": {} }}{}
  }}
}})",
                       curl_.endpoint, props(prefixed_), props(plain_), extra);
  }

  // Works on its own copy of the arguments and puts the -c option ahead of the subcommand. A test
  // that reassigns config_ changes every later call.
  ToolRun tool(std::vector<std::string> args, std::string stdin_text = "") const {
    args.insert(args.begin(), {"-c", config_});
    return run_tool({args, std::move(stdin_text)});
  }

  TempDir dir_;
  Curl curl_;
  // prefixed_ is the bucket of storage "pre" and plain_ that of "raw"; config_ is the path of the
  // configuration file, not its text.
  std::string prefixed_, plain_, config_;
};

TEST_F(CliRoundTrip, ObjectsWrittenByTheToolReadBackUnchangedByAnotherClient) {
  auto put = tool({"put", "kbit/pre/docs/a", "héllo wörld", "--encoding", "text/plain;charset=utf-8"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The size counts bytes, not characters: 11 characters, of which é and ö take two bytes each in
  // UTF-8, make 13.
  EXPECT_EQ(put.out, "pre: inserted kbit/pre/docs/a (13 bytes, text/plain;charset=utf-8)\n");

  // The explicit length is needed because the data starts with a NUL, where construction from a
  // plain C string would stop.
  std::string binary("\x00\x01\xfe\xff\r\n tail", 10);
  std::string bin_path = dir_.write("blob.bin", binary);
  auto put_bin = tool({"put", "kbit/raw/blob", "--file", bin_path});
  ASSERT_EQ(put_bin.exit_code, 0) << put_bin.err;

  std::string headers;
  auto text = curl_.get(prefixed_, "docs/a", dir_, headers);  // the prefix is not in the name
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "héllo wörld");
  EXPECT_THAT(headers, HasSubstr("Content-Encoding: text/plain;charset=utf-8\r\n"));

  // Curl::get adds its own '/' after the bucket, so the URL holds two in a row, and the second
  // belongs to the object's name.
  auto bin = curl_.get(plain_, "/kbit/raw/blob", dir_, headers);  // no prefix: one leading '/'
  ASSERT_EQ(bin.exit_code, 0) << bin.err;
  EXPECT_EQ(bin.out, binary);
  EXPECT_THAT(headers, HasSubstr("Content-Encoding: application/octet-stream\r\n"));
}

TEST_F(CliRoundTrip, ObjectsWrittenByAnotherClientAreRepliedWithTheirEncoding) {
  std::string body = dir_.write("body.json", R"({"n": 1})");
  // The bucket name is new, so this put may well fail; -f turns the server's error into the
  // nonzero exit code tested below.
  auto put = curl_.put(prefixed_, "ext/one", body, "application/json");
  // The bucket exists once the tool has created its storages.
  if (put.exit_code != 0) {
    ASSERT_EQ(tool({"status"}).exit_code, 0);
    put = curl_.put(prefixed_, "ext/one", body, "application/json");
  }
  ASSERT_EQ(put.exit_code, 0) << put.err;
  auto got = tool({"get", "kbit/pre/ext/one"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The object was stored as ext/one; the reply carries the full key, with the stripped kbit/pre
  // put back.
  EXPECT_EQ(got.out, "kbit/pre/ext/one (application/json): {\"n\": 1}\n");
}

TEST_F(CliRoundTrip, GetPrintsRepliesAsTextOrJsonAndDeleteRemoves) {
  ASSERT_EQ(tool({"put", "kbit/pre/a", "one"}).exit_code, 0);
  ASSERT_EQ(tool({"put", "kbit/pre/b/c", "two"}).exit_code, 0);
  std::string bin_path = dir_.write("x.bin", std::string("\x00\x10\x20", 3));
  ASSERT_EQ(tool({"put", "kbit/raw/x", "--file", bin_path}).exit_code, 0);

  // One selector reaching both storages; replies sorted by key.
  auto all = tool({"get", "kbit/**"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out,
            "kbit/pre/a (text/plain): one\n"
            "kbit/pre/b/c (text/plain): two\n"
            "kbit/raw/x (application/octet-stream): 3 bytes, binary: 00 10 20\n");

  // '*' stands for exactly one key segment, so this selects kbit/raw/x but neither kbit/pre/a nor
  // kbit/pre/b/c.
  auto json = tool({"get", "kbit/*/x", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  // Comparing parsed values ignores member order and spacing. The bytes 00 10 20 split into the
  // 6-bit groups 0, 1, 0, 32, which base64 writes as ABAg.
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"key":"kbit/raw/x","encoding":"application/octet-stream","size":3,"base64":"ABAg"})"));

  auto del = tool({"delete", "kbit/pre/a"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(del.out, "pre: deleted kbit/pre/a\n");
  auto after = tool({"get", "kbit/pre/**"});
  EXPECT_EQ(after.out, "kbit/pre/b/c (text/plain): two\n");
  // Asking for one exact key that is gone is an error, and the message names the key as stored,
  // without its prefix.
  auto gone = tool({"get", "kbit/pre/a"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr("kbackend-host: pre: Get operation failed for key 'a'"));
}

// RGW stores any bytes in Content-Encoding; the tool must print them safely.
TEST_F(CliRoundTrip, AnEncodingHoldingBytes0x80To0xFFPrintsAsValidJsonAndEscapedText) {
  // C3 A9 is a valid UTF-8 é, while FF and 9B are not valid where they stand, so both treatments
  // show up in one value.
  const std::string encoding = "text/x-\xC3\xA9\xFF\x9B;q";
  auto put = tool({"put", "kbit/raw/enc", "v", "--encoding", encoding});
  ASSERT_EQ(put.exit_code, 0) << put.err;

  auto json = tool({"get", "kbit/raw/enc", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(json.out)) << json.out;  // refuses bytes that are not UTF-8
  EXPECT_EQ(j["text"], "v");
  // Each invalid byte becomes its own U+FFFD, written EF BF BD, while the é passes through
  // unchanged.
  EXPECT_EQ(j["encoding"], "text/x-\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD;q");

  auto text = tool({"get", "kbit/raw/*"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "kbit/raw/enc (text/x-\xC3\xA9\\xff\\x9b;q): v\n");
}

TEST_F(CliRoundTrip, KeysNoStorageServesFailWithTheStoragesNamed) {
  auto put = tool({"put", "elsewhere/a", "v"});
  EXPECT_EQ(put.exit_code, 1);
  EXPECT_THAT(put.err, HasSubstr("no storage's key_expr includes 'elsewhere/a' (storages: pre on kbit/pre/**, "
                                 "raw on kbit/raw/**)"));
  auto get = tool({"get", "elsewhere/**"});
  // Unlike the put above, a get that no storage covers still exits 0; only stderr tells it from an
  // empty result.
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_TRUE(get.out.empty());
  EXPECT_THAT(get.err, HasSubstr("no storage's key_expr intersects 'elsewhere/**'"));
}

TEST_F(CliRoundTrip, AStorageThatCannotBeCreatedIsReportedAndTheOthersRun) {
  // The added storage has no bucket, so its creation fails, and it claims the same keys as "pre",
  // so the put below also shows that it does not get in the way.
  config_ = dir_.write("broken.json",
                       config_text(R"(, "nobucket": { "key_expr": "kbit/pre/**", "volume": { "id": "s3",
                         "private": { "access_key": "a", "secret_key": "b" } } })"));
  auto put = tool({"put", "kbit/pre/k", "v"});
  // The exit code reports the failed storage even though the put itself succeeded, as stdout
  // shows.
  EXPECT_EQ(put.exit_code, 1);
  EXPECT_THAT(put.err, HasSubstr(config_ + ": storage 'nobucket': not created: Property 'bucket' was not specified!"));
  EXPECT_EQ(put.out, "pre: inserted kbit/pre/k (1 byte, text/plain)\n");

  auto status = tool({"status"});
  EXPECT_EQ(status.exit_code, 1);
  auto j = nlohmann::json::parse(status.out);
  EXPECT_THAT(j["storages"]["nobucket"]["error"].get<std::string>(), HasSubstr("Property 'bucket' was not specified!"));
  EXPECT_EQ(j["storages"]["pre"]["key_expr"], "kbit/pre/**");
  EXPECT_EQ(j["storages"]["pre"]["volume"]["bucket"], prefixed_);
  EXPECT_THAT(j["volumes"]["s3"]["version"].get<std::string>(), HasSubstr("v0.7.0-rc built with "));
  // Status echoes parts of the volume configuration, such as the bucket, so this guards against
  // the secret key being printed along with them.
  EXPECT_THAT(status.out, Not(HasSubstr(curl_.secret)));
}

TEST_F(CliRoundTrip, ShellRunsCommandsInOneSessionAndReportsTheWorstOutcome) {
  // Both quoting styles must keep "first note" (10 bytes) and "second note" (11 bytes) as single
  // arguments. The put after quit must leave no trace in the output.
  auto r = tool({"shell"},
                "# a comment\n"
                "put kbit/pre/s/1 \"first note\"\n"
                "put kbit/pre/s/2 'second note'\n"
                "get kbit/pre/s/*\n"
                "frob\n"
                "delete kbit/pre/s/1\n"
                "get kbit/pre/s/*\n"
                "quit\n"
                "put kbit/pre/s/3 never\n");
  EXPECT_EQ(r.exit_code, 2) << r.err;  // 'frob' was a usage error; the rest still ran
  EXPECT_EQ(r.out,
            "pre: inserted kbit/pre/s/1 (10 bytes, text/plain)\n"
            "pre: inserted kbit/pre/s/2 (11 bytes, text/plain)\n"
            "kbit/pre/s/1 (text/plain): first note\n"
            "kbit/pre/s/2 (text/plain): second note\n"
            "pre: deleted kbit/pre/s/1\n"
            "kbit/pre/s/2 (text/plain): second note\n");
  EXPECT_THAT(r.err, HasSubstr("unknown command 'frob' (try 'help')"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("kb> ")));  // no prompt without a terminal
}

TEST_F(CliRoundTrip, ImportPutsEveryFileUnderThePrefix) {
  TempDir tree;
  tree.write("top.txt", "top");
  tree.write("sub/deep/data.json", "[1,2]");
  tree.write("sub/raw.bin", std::string("\x00\xff", 2));
  auto r = tool({"import", tree.path(), "kbit/pre/imp", "--jobs", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The total is 3 + 5 + 2 = 10 bytes over the three files, those in subdirectories included.
  EXPECT_EQ(r.out, fmt::format("imported 3 of 3 files (10 bytes) from {} under kbit/pre/imp; 0 failed\n", tree.path()));
  auto got = tool({"get", "kbit/pre/imp/**"});
  EXPECT_EQ(got.out,
            "kbit/pre/imp/sub/deep/data.json (application/json): [1,2]\n"
            "kbit/pre/imp/sub/raw.bin (application/octet-stream): 2 bytes, binary: 00 ff\n"
            "kbit/pre/imp/top.txt (text/plain): top\n");

  // Files no storage takes are counted as failures, each named.
  auto outside = tool({"import", tree.path(), "kbit/none"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_THAT(outside.out, HasSubstr("imported 0 of 3 files"));
  EXPECT_THAT(outside.err, HasSubstr("no storage's key_expr includes 'kbit/none/top.txt'"));
}

}  // namespace
}  // namespace kb::test
