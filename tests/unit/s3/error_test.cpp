/*
 * Checks how a failed S3 request becomes an OperationError and what is then made of it.
 * service_error builds one from a server's answer, local_error from a failure that had no answer;
 * is_retryable judges either kind. A code found in the table decides that verdict, and without one
 * the HTTP status does. The display, render and debug texts are held to limits too: server texts
 * are cut to a bounded length and credential headers are masked.
 */
#include "src/s3/error_codes.hpp"
#include "src/s3/retry_policy.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "model/zresult.hpp"
#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

std::string xml_file(std::string_view name) { return test::read_test_data(fmt::format("s3-xml/{}", name)); }

// The message is always "m", which is why "m" turns up in the display texts expected further down.
std::string error_body(std::string_view code) {
  return fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>m</Message></Error>", code);
}

// The table's own verdict must be what a real answer carrying the code gets,
// whatever status the server pairs it with.
TEST(ErrorCodes, EveryTableEntryClassifiesAnAnswerCarryingIt) {
  std::set<std::string_view> seen;
  for (const auto& info : error_code_table()) {
    SCOPED_TRACE(info.code);
    EXPECT_TRUE(seen.insert(info.code).second) << "listed twice";
    // The statuses are mixed on purpose: a bare 400 is not retried while a bare 500 or 503 is, so
    // a verdict taken from the status would fail for some entry.
    for (long status : {400L, 409L, 500L, 503L}) {
      const OperationError e = service_error("GetObject", "b", "k", RawResponse{status, {}, error_body(info.code)});
      EXPECT_EQ(e.code, info.code);
      EXPECT_EQ(is_retryable(e), info.retryable) << "status " << status;
    }
    // Ties the two columns of the table together: a new entry is retryable exactly when its
    // category is Throttling or ServerError.
    EXPECT_EQ(info.retryable, info.category == ErrorCategory::Throttling || info.category == ErrorCategory::ServerError);
  }
  // The codes the rest of the system branches on are present.
  for (std::string_view code : {"BucketAlreadyOwnedByYou", "BucketAlreadyExists", "NoSuchKey", "NoSuchBucket",
                                "BucketNotEmpty", "SlowDown", "RequestTimeout", "InternalError"}) {
    EXPECT_TRUE(lookup_error_code(code).has_value()) << code;
  }
  EXPECT_EQ(lookup_error_code("BucketAlreadyOwnedByYou")->category, ErrorCategory::AlreadyOwned);
}

TEST(ErrorCodes, WithoutAKnownCodeTheStatusDecides) {
  struct Case {
    long status;
    std::string body;
    bool retryable;
  };
  // Among the bare 5xx answers 501 is the one not retried, since repeating a request the server
  // does not implement changes nothing. A 429 without a code is not retried either. The HTML body
  // holds no error code, so its 503 decides.
  const Case cases[] = {
      {500, "", true},  {502, "", true},  {503, "", true},   {504, "", true},
      {400, "", false}, {403, "", false}, {404, "", false},  {501, "", false},
      {429, "", false}, {200, "", false}, {503, "<html>busy</html>", true},
      // An unknown code is not retried on a 4xx.
      {400, error_body("SomethingNew"), false},
      {409, error_body("SomethingNew"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    const OperationError e = service_error("PutObject", "b", "k", RawResponse{c.status, {}, c.body});
    EXPECT_EQ(e.kind, ErrorKind::Service);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(is_retryable(e), c.retryable);
  }
}

TEST(OperationError, ServiceErrorReadsTheBodyAndDisplaysOneLine) {
  // The header and the body carry different request ids, so the check below can tell which one was
  // used.
  const OperationError e = service_error("PutObject", "b", "k",
                                         RawResponse{503, {{"x-amz-request-id", "hdr-id"}}, xml_file("error-slow-down.xml")});
  EXPECT_EQ(e.code, "SlowDown");
  EXPECT_EQ(e.request_id, "5C4D3E2F1A0B9C8D");  // the body's id wins over the header's
  EXPECT_TRUE(is_retryable(e));
  ASSERT_TRUE(e.raw);
  EXPECT_EQ(e.raw->status, 503);
  EXPECT_EQ(e.display(), "PutObject s3://b/k failed: HTTP 503 SlowDown: Please reduce your request rate.");
  // Converting to the general Error keeps the display text, and the typed error can still be
  // reached through as<OperationError>(), so callers can branch on the code.
  const Error as_error = e;
  EXPECT_EQ(as_error.to_string(), e.display());
  ASSERT_NE(as_error.as<OperationError>(), nullptr);
  EXPECT_EQ(as_error.as<OperationError>()->code, "SlowDown");
}

TEST(OperationError, DisplayNamesEveryKindOfFailure) {
  struct Case {
    OperationError error;
    std::string want;
  };
  const Case cases[] = {
      {service_error("CreateBucket", "b", "", RawResponse{409, {}, xml_file("error-bucket-already-owned-by-you.xml")}),
       "CreateBucket s3://b failed: HTTP 409 BucketAlreadyOwnedByYou: Your previous request to create the named "
       "bucket succeeded and you already own it."},
      {service_error("GetObject", "b", "k", RawResponse{500, {{"x-amz-request-id", "R1"}}, ""}),
       "GetObject s3://b/k failed: HTTP 500"},
      {service_error("GetObject", "b", "k", RawResponse{301, {{"x-amz-bucket-region", "eu-central-1"}},
                                                         error_body("PermanentRedirect")}),
       "GetObject s3://b/k failed: HTTP 301 PermanentRedirect: m (the bucket is in region eu-central-1)"},
      {local_error("GetObject", "b", "a\nb", ErrorKind::Transport, "Couldn't connect to server"),
       "GetObject s3://b/a b failed: transport error: Couldn't connect to server"},
      {local_error("ListObjectsV2", "b", "", ErrorKind::Timeout, "Operation timed out after 30000 ms"),
       "ListObjectsV2 s3://b failed: timed out: Operation timed out after 30000 ms"},
      {local_error("PutObject", "b", "", ErrorKind::InvalidRequest, "empty object name"),
       "PutObject s3://b failed: invalid request: empty object name"},
      {service_error("GetObject", "b", "k", RawResponse{307, {{"Location", "http://other:9000/b/k"}}, ""}),
       "GetObject s3://b/k failed: HTTP 307: (redirected to http://other:9000/b/k)"},
      {service_error("GetObject", "b", "k",
                     RawResponse{301, {{"location", "https://b.s3.eu-west-3.example/k"}}, error_body("PermanentRedirect")}),
       "GetObject s3://b/k failed: HTTP 301 PermanentRedirect: m (redirected to https://b.s3.eu-west-3.example/k)"},
      {service_error("GetObject", "b", "k", RawResponse{302, {{"Location", "http://h/" + std::string(600, 'x')}}, ""}),
       "GetObject s3://b/k failed: HTTP 302: (redirected to http://h/" + std::string(503, 'x') + "...)"},
      // A Location on an answer that is no redirect says nothing of where to go.
      {service_error("PutObject", "b", "k", RawResponse{400, {{"Location", "http://h/"}}, ""}),
       "PutObject s3://b/k failed: HTTP 400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.want);
  }
  // These checks pick rows by position, so a new row has to go after the sixth: 1 is the bare 500,
  // 3 the transport error, 4 the timeout and 5 the invalid request.
  EXPECT_EQ(cases[1].error.request_id, "R1");
  EXPECT_TRUE(is_retryable(cases[3].error));
  EXPECT_TRUE(is_retryable(cases[4].error));
  EXPECT_FALSE(is_retryable(cases[5].error));
  // No answer arrived, so there is no status to report and the field stays 0.
  EXPECT_EQ(cases[3].error.http_status, 0);
}

// A server's texts reach the error line cut, at a character's start.
TEST(OperationError, ServerTextsAreCutInTheErrorLine) {
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xC3\xA9";  // 800 bytes of two-byte characters
    return s;
  }();
  // The request id is 70000 bytes in each answer, so its cut is checked along with that of the
  // message.
  const auto answer = [](long status, const std::string& code, const std::string& message) {
    return RawResponse{status, {{"x-amz-request-id", std::string(70'000, 'r')}},
                       fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, message)};
  };
  struct Case {
    std::string name;
    RawResponse response;
    std::string shown_message;
  };
  // The limit is 512 bytes, lowered where it would split a character. 512 bytes of accents are 256
  // whole characters. With "x" in front, byte 512 falls inside one, so the cut moves back to 511:
  // the "x" and 255 characters, which are 510 bytes. A message within the limit gets no dots.
  const std::vector<Case> cases = {
      {"a message of 60 KB", answer(403, "AccessDenied", std::string(60'000, 'm')), std::string(512, 'm') + "..."},
      {"two-byte characters across the cut", answer(503, "SlowDown", accents), accents.substr(0, 512) + "..."},
      {"odd cut inside a character", answer(503, "SlowDown", "x" + accents), "x" + accents.substr(0, 510) + "..."},
      {"a short message", answer(503, "SlowDown", "Reduce your rate"), "Reduce your rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OperationError e = service_error("GetObject", "b", "k", c.response);
    EXPECT_EQ(e.message, c.shown_message);
    EXPECT_EQ(e.request_id, std::string(512, 'r') + "...");
    // A cut message takes 515 bytes, so the line stays below 700 only if the equally long request
    // id is left out of it.
    EXPECT_LT(e.display().size(), 700u);
  }
  // The code comes from the server as well and is cut in the same way, not just the message.
  const OperationError huge_code = service_error("GetObject", "b", "k", answer(400, std::string(60'000, 'C'), "m"));
  EXPECT_EQ(huge_code.code, std::string(512, 'C') + "...");
}

TEST(OperationError, RenderShowsTheAnswerButMasksCredentialHeaders) {
  // The header names are written in mixed case as a server or client might send them. Content-Type
  // is the control: it must still be shown, so that masking does not simply drop all headers.
  const RawResponse r{409,
                      {{"Content-Type", "application/xml"},
                       {"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=deadbeef"},
                       {"X-Amz-Security-Token", "TOKEN-SECRET"},
                       {"Set-Cookie", "session=abc"}},
                      "<Error><Code>BucketAlreadyExists</Code></Error>"};
  const std::string out = r.render();
  EXPECT_NE(out.find("HTTP 409"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: application/xml"), std::string::npos);
  EXPECT_NE(out.find("<Code>BucketAlreadyExists</Code>"), std::string::npos);
  // AKID and deadbeef sit in the middle of the Authorization value, so masking has to cover the
  // whole value and not only its signature.
  for (std::string_view secret : {"deadbeef", "AKID", "TOKEN-SECRET", "session=abc"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // The error keeps the raw answer, so its debug text needs the same masking as render().
  const OperationError e = service_error("CreateBucket", "b", "", r);
  EXPECT_EQ(e.debug().find("TOKEN-SECRET"), std::string::npos);
  EXPECT_NE(e.debug().find("BucketAlreadyExists"), std::string::npos);

  // A body of 1 MiB has to be shortened as well, or a single failure could flood a log.
  const RawResponse huge{500, {}, std::string(1 << 20, 'x')};
  EXPECT_LT(huge.render().size(), 8192u);
}

}  // namespace
}  // namespace kb::s3
