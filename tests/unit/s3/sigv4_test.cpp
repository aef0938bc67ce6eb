#include "src/s3/sigv4.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/s3/hashing.hpp"
#include "src/s3/uri_encode.hpp"
#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kSuiteDir = "sigv4";

std::string read_file(const fs::path& p) { return test::read_test_data(p.string()); }

// One request.txt: request line, `Name:value` lines (indented lines continue
// the previous value), a blank line, an optional body.
struct SuiteRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;
  std::string body;
};

SuiteRequest parse_request(const std::string& text) {
  SuiteRequest r;
  const auto blank = text.find("\n\n");
  const std::string head = text.substr(0, blank);
  if (blank != std::string::npos) r.body = text.substr(blank + 2);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  r.method = line.substr(0, first_space);
  const std::string target = line.substr(first_space + 1, last_space - first_space - 1);
  const auto qmark = target.find('?');
  r.path = target.substr(0, qmark);
  if (qmark != std::string::npos) {
    std::istringstream params(target.substr(qmark + 1));
    std::string param;
    while (std::getline(params, param, '&')) {
      const auto eq = param.find('=');
      r.query.emplace_back(uri_decode(param.substr(0, eq)),
                           eq == std::string::npos ? "" : uri_decode(param.substr(eq + 1)));
    }
  }
  while (std::getline(lines, line)) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      r.headers.back().second += "\n" + line;
      continue;
    }
    const auto colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

std::string header_line(const std::string& signed_request, std::string_view name) {
  std::istringstream lines(signed_request);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(std::string(name) + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

const auto kSuiteTime = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;

enum class Use { Sign, QueryOnly, Skip };
struct SuiteCase {
  Use use;
  std::string_view note;  // expected canonical query (QueryOnly) or why it is skipped
};

// Every case folder of the suite, with how an S3 signer treats it.
const std::map<std::string, SuiteCase, std::less<>> kSuiteCases = {
    {"get-header-key-duplicate", {Use::Sign, ""}},
    {"get-header-value-multiline", {Use::Sign, ""}},
    {"get-header-value-order", {Use::Sign, ""}},
    {"get-header-value-trim", {Use::Sign, ""}},
    {"get-percent-encoded", {Use::Skip, "double URI encoding; S3 encodes once"}},
    {"get-percent-single-encoded", {Use::Sign, ""}},
    {"get-relative-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-relative-relative-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-relative-relative-unnormalized", {Use::Sign, ""}},
    {"get-relative-unnormalized", {Use::Sign, ""}},
    {"get-slash-dot-slash-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-slash-dot-slash-unnormalized", {Use::Sign, ""}},
    {"get-slash-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-slash-pointless-dot-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-slash-pointless-dot-unnormalized", {Use::Sign, ""}},
    {"get-slash-unnormalized", {Use::Sign, ""}},
    {"get-slashes-normalized", {Use::Skip, "path normalisation; S3 never normalises"}},
    {"get-slashes-unnormalized", {Use::Sign, ""}},
    {"get-space-normalized", {Use::Sign, ""}},
    {"get-space-unnormalized", {Use::Sign, ""}},
    {"get-unreserved", {Use::Sign, ""}},
    {"get-utf8", {Use::Sign, ""}},
    {"get-vanilla", {Use::Sign, ""}},
    {"get-vanilla-empty-query-key", {Use::Sign, ""}},
    {"get-vanilla-query", {Use::Sign, ""}},
    {"get-vanilla-query-order-encoded", {Use::Sign, ""}},
    {"get-vanilla-query-order-key", {Use::QueryOnly, "Param1=Value1&Param1=value2"}},
    {"get-vanilla-query-order-key-case", {Use::Sign, ""}},
    {"get-vanilla-query-order-value", {Use::QueryOnly, "Param1=value1&Param1=value2"}},
    {"get-vanilla-query-unreserved", {Use::Sign, ""}},
    {"get-vanilla-utf8-query", {Use::Sign, ""}},
    {"get-vanilla-with-session-token", {Use::Sign, ""}},
    {"post-header-key-case", {Use::Sign, ""}},
    {"post-header-key-sort", {Use::Sign, ""}},
    {"post-header-value-case", {Use::Sign, ""}},
    {"post-sts-header-after", {Use::Skip, "session token left unsigned; S3 signs it"}},
    {"post-sts-header-before", {Use::Sign, ""}},
    {"post-vanilla", {Use::Sign, ""}},
    {"post-vanilla-empty-query-value", {Use::Sign, ""}},
    {"post-vanilla-query", {Use::Sign, ""}},
    {"post-x-www-form-urlencoded", {Use::Sign, ""}},
    {"post-x-www-form-urlencoded-parameters", {Use::Sign, ""}},
};

TEST(SigV4Suite, EveryCaseFolderIsClassified) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(test::test_data_path("sigv4"))) {
    if (entry.is_directory()) on_disk.insert(entry.path().filename().string());
  }
  std::set<std::string> listed;
  for (const auto& [name, c] : kSuiteCases) listed.insert(name);
  EXPECT_EQ(on_disk, listed);
}

TEST(SigV4Suite, SignsEveryApplicableCaseAsS3Does) {
  for (const auto& [name, suite_case] : kSuiteCases) {
    SCOPED_TRACE(name);
    const fs::path dir = kSuiteDir / name;
    const SuiteRequest r = parse_request(read_file(dir / "request.txt"));
    if (suite_case.use == Use::Skip) continue;
    if (suite_case.use == Use::QueryOnly) {
      EXPECT_EQ(canonical_query(r.query), suite_case.note);
      continue;
    }
    const auto ctx = nlohmann::json::parse(read_file(dir / "context.json"));
    Credentials creds{ctx["credentials"]["access_key_id"], SecretString(ctx["credentials"]["secret_access_key"]),
                      std::nullopt, "test"};
    if (ctx["credentials"].contains("token")) creds.session_token = SecretString(ctx["credentials"]["token"]);
    const bool sign_body = ctx.value("sign_body", false);

    // S3 single encoding of the raw path: what is already %XY stays as is.
    SigningRequest req{r.method, encode_object_path(uri_decode(r.path)), r.query, r.headers,
                       sign_body ? sha256_hex(r.body) : std::string(kEmptyPayloadSha256)};
    const std::string region = ctx["region"];
    const std::string service = ctx["service"];
    const SigningParams params{creds, region, service, kSuiteTime, sign_body};
    const HttpHeaders added = sign(req, params);

    SigningRequest full = req;
    std::string authorization;
    for (const auto& [n, v] : added) {
      if (n == "Authorization") {
        authorization = v;
      } else {
        full.headers.emplace_back(n, v);
      }
    }
    const std::string canonical = canonical_request(full);
    EXPECT_EQ(canonical, read_file(dir / "header-canonical-request.txt"));
    const std::string scope = credential_scope("20150830", region, service);
    const std::string sts = string_to_sign("20150830T123600Z", scope, canonical);
    EXPECT_EQ(sts, read_file(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(signature(signing_key(creds.secret_access_key.expose(), "20150830", region, service), sts),
              read_file(dir / "header-signature.txt"));

    const std::string signed_request = read_file(dir / "header-signed-request.txt");
    EXPECT_EQ(authorization, header_line(signed_request, "Authorization"));
    EXPECT_EQ(added.front(), (std::pair<std::string, std::string>{"x-amz-date", "20150830T123600Z"}));
    const bool has_token = std::any_of(added.begin(), added.end(),
                                       [](const auto& h) { return h.first == "x-amz-security-token"; });
    EXPECT_EQ(has_token, creds.session_token.has_value());
  }
}

// The worked examples of the S3 API reference (service s3).
struct S3Example {
  std::string_view name;
  std::string method;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;
  std::string payload_hash;
  std::string_view signed_headers;
  std::string_view signature;
};

const Credentials kS3ExampleCreds{"AKIAIOSFODNN7EXAMPLE",
                                  SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
                                  std::nullopt, "test"};
const auto kS3ExampleTime = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};

TEST(SigV4Examples, HeaderSignedRequestsMatchTheReference) {
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::vector<S3Example> examples = {
      {"GET object", "GET", "/test.txt", {}, {{"Host", host}, {"Range", "bytes=0-9"}},
       std::string(kEmptyPayloadSha256), "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", "PUT", "/test$file.text", {},
       {{"Host", host}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       sha256_hex(std::string_view("Welcome to Amazon S3.")),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET lifecycle", "GET", "/", {{"lifecycle", ""}}, {{"Host", host}}, std::string(kEmptyPayloadSha256),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket", "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", host}},
       std::string(kEmptyPayloadSha256), "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& ex : examples) {
    SCOPED_TRACE(ex.name);
    const SigningRequest req{ex.method, encode_object_path(ex.key), ex.query, ex.headers, ex.payload_hash};
    const HttpHeaders added = sign(req, SigningParams{kS3ExampleCreds, "us-east-1", "s3", kS3ExampleTime});
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
    EXPECT_EQ(added[1], (std::pair<std::string, std::string>{"x-amz-content-sha256", ex.payload_hash}));
    EXPECT_EQ(added[2].first, "Authorization");
    EXPECT_EQ(added[2].second,
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          ex.signed_headers, ex.signature));
  }
}

TEST(SigV4Examples, PresignedUrlCanonicalisationMatchesTheReference) {
  const SigningRequest req{"GET", "/test.txt",
                           {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                            {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                            {"X-Amz-Date", "20130524T000000Z"},
                            {"X-Amz-Expires", "86400"},
                            {"X-Amz-SignedHeaders", "host"}},
                           {{"Host", "examplebucket.s3.amazonaws.com"}},
                           std::string(kUnsignedPayload)};
  EXPECT_EQ(canonical_query(req.query),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%"
            "2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host");
  const std::string sts =
      string_to_sign("20130524T000000Z", credential_scope("20130524", "us-east-1", "s3"), canonical_request(req));
  EXPECT_EQ(signature(signing_key(kS3ExampleCreds.secret_access_key.expose(), "20130524", "us-east-1", "s3"), sts),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, SessionTokenIsSentAndSignedButNeverInTheAuthorizationText) {
  Credentials creds = kS3ExampleCreds;
  creds.session_token = SecretString("TOKEN/with+odd=chars");
  const SigningRequest req{"GET", "/b/k", {}, {{"host", "h"}}, std::string(kEmptyPayloadSha256)};
  const HttpHeaders with = sign(req, SigningParams{creds, "eu-west-1", "s3", kS3ExampleTime});
  const HttpHeaders without = sign(req, SigningParams{kS3ExampleCreds, "eu-west-1", "s3", kS3ExampleTime});
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with[2], (std::pair<std::string, std::string>{"x-amz-security-token", "TOKEN/with+odd=chars"}));
  EXPECT_NE(with[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_NE(with[3].second, without.back().second);
  for (const auto& [n, v] : with) {
    if (n == "Authorization") {
      EXPECT_EQ(v.find("TOKEN"), std::string::npos);
      EXPECT_EQ(v.find(creds.secret_access_key.expose()), std::string::npos);
    }
  }
}

TEST(SigV4, CanonicalQueryEncodesReservedBytesAndSortsByEncodedName) {
  // Tokens carry `/`, `+` and `=`; an empty value is written `name=`.
  EXPECT_EQ(canonical_query({{"list-type", "2"},
                             {"continuation-token", "1pQw/Vt+Kx="},
                             {"delete", ""},
                             {"a b", "c&d"}}),
            "a%20b=c%26d&continuation-token=1pQw%2FVt%2BKx%3D&delete=&list-type=2");
  EXPECT_EQ(canonical_query({}), "");
}

// The server keeps a lone tab and folds a run of blanks into its first one;
// the values go out as given, so the signature must follow the same rule.
TEST(SigV4, CanonicalHeaderValuesKeepTabsAndFoldRunsToTheirFirstBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"text/plain;\tcharset=utf-8", "text/plain;\tcharset=utf-8"},
      {"a\t\tb", "a\tb"},
      {"a \t b", "a b"},
      {"a  \tb", "a b"},
      {"a\t  b", "a\tb"},
      {"a   b", "a b"},
      {" \ta b\t ", "a b"},
      {"value1\n  value2", "value1 value2"},
      {"\t", ""},
      {"", ""},
  };
  for (const auto& [value, canonical] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(canonical_headers({{"X-V", value}}).block, "x-v:" + canonical + "\n");
  }
}

TEST(SigV4, AmzDateIsUtc) {
  const auto t = std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 59min + 58s + 999ms;
  EXPECT_EQ(amz_date(t), "20241231T235958Z");
  EXPECT_EQ(amz_day(t), "20241231");
}

}  // namespace
}  // namespace kb::s3
