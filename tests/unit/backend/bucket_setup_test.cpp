/*
 * Calls bucket creation against a fake HTTP store and checks how the answers map to an outcome,
 * what request goes out and what the error text shows. Answers are queued on fake.server before
 * the call, and the outcome and the recorded requests are read afterwards. Two parameterised
 * suites each run a table of rows through one body, one for the store's answers and one for the
 * region. The last three tests build a Bucket directly, because they look at an endpoint that
 * refuses, is missing or cannot be parsed.
 */
#include <gtest/gtest.h>

#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/s3_client_fixture.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using test::error_xml;
using test::FakeBucket;
using test::FakeResponse;

// One row of the answer table. `expected` is both tag and text: the two known words pick a success
// alternative, and anything else is taken as an error prefix, so a misspelt tag on a success row
// fails at ASSERT_FALSE.
struct AnswerCase {
  const char* name;
  int status;
  const char* code;  // empty: success
  bool reuse;
  const char* expected;  // "created", "reused" or the start of the error text
};

class BucketSetupAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BucketSetupAnswers, GiveTheOutcome) {
  const AnswerCase& c = GetParam();
  FakeBucket fake;
  FakeResponse answer{.status = c.status};
  // `code` is dereferenced to test for emptiness, so a row writes "" for success and must not pass
  // a null pointer.
  if (*c.code) answer.body = error_xml(c.code, "some text");
  fake.server.push(answer);

  auto outcome = fake.bucket.create_bucket(c.reuse);
  const std::string expected = c.expected;
  if (expected == "created") {
    // ASSERT rather than EXPECT: the next line dereferences the outcome, which holds no value on
    // failure.
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(std::holds_alternative<BucketCreated>(*outcome));
  } else if (expected == "reused") {
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(std::holds_alternative<BucketReused>(*outcome));
  } else {
    ASSERT_FALSE(outcome);
    const std::string text = outcome.error().to_string();
    EXPECT_TRUE(text.starts_with(expected)) << text;
    // The raw answer is rendered: its status and error code show.
    EXPECT_NE(text.find(std::to_string(c.status)), std::string::npos) << text;
    // This proves something only for a non-empty code, since find("") succeeds at position 0. Each
    // error row above a 2xx status therefore names one.
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    EXPECT_EQ(text.find("fake-secret"), std::string::npos) << text;
  }
  // One request even for the 403 and 409 rows: these answers are neither retried nor followed by a
  // second call to look at the bucket.
  EXPECT_EQ(fake.server.request_count(), 1u);
}

// BucketAlreadyOwnedByYou depends on the flag: the same 409 is "reused" with reuse true and an
// error with false. BucketAlreadyExists means another owner, so it stays an error even with reuse
// true.
INSTANTIATE_TEST_SUITE_P(
    Cases, BucketSetupAnswers,
    ::testing::Values(
        AnswerCase{"Created", 200, "", false, "created"},
        AnswerCase{"OwnedReused", 409, "BucketAlreadyOwnedByYou", true, "reused"},
        AnswerCase{"OwnedNotReused", 409, "BucketAlreadyOwnedByYou", false,
                   "Couldn't associate bucket 'b': "},
        AnswerCase{"OtherOwnerReuse", 409, "BucketAlreadyExists", true,
                   "Couldn't associate bucket 'b': "},
        AnswerCase{"AccessDenied", 403, "AccessDenied", true, "Couldn't associate bucket 'b': "}),
    [](const auto& info) { return std::string(info.param.name); });

// An error answer's headers and body can hold anything: the creation error
// shows them on one line, escaped, and only so much of them.
TEST(BucketSetup, TheRefusingAnswerIsRenderedOnOneEscapedBoundedLine) {
  FakeBucket fake;
  // The answer mixes a raw escape byte in a header, a cookie, line breaks, the literal four
  // characters \x1b in the body and 100000 bytes of filler, so each rule of the rendering has
  // something to act on.
  fake.server.push(FakeResponse{.status = 409,
                                .headers = {{"x-amz-request-id", "r1\x1b[2J"}, {"Set-Cookie", "session=s3cr3t"}},
                                .body = "<?xml version=\"1.0\"?>\n<Error>\n  <Code>BucketAlreadyExists</Code>\n"
                                        "  <Message>taken \\x1b</Message>\n</Error>\n" +
                                        std::string(100000, 'z')});
  auto outcome = fake.bucket.create_bucket(false);
  ASSERT_FALSE(outcome);
  const ZError* z = outcome.error().as<ZError>();
  ASSERT_NE(z, nullptr) << outcome.error().to_string();
  const std::string& text = z->message;
  EXPECT_TRUE(text.starts_with("Couldn't associate bucket 'b': HTTP 409; ")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // The single escape byte comes out as four printable characters, backslash, x, 1, b.
  EXPECT_NE(text.find("x-amz-request-id: r1\\x1b[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("Set-Cookie: ***"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // Each line break becomes one space, so a break plus two spaces of indent shows as three spaces.
  // The backslash already in the body is doubled, which keeps literal text distinct from an
  // escaped byte.
  EXPECT_NE(text.find("<Error>   <Code>BucketAlreadyExists</Code>   <Message>taken \\\\x1b</Message>"),
            std::string::npos)
      << text;
  // The whole message may exceed the line limit, because the prefix is added around the rendered
  // answer, but it must stay far below the 100000 bytes received.
  EXPECT_LT(text.size(), 2 * s3::RawResponse::kRenderedLineLimit);
  // The closing byte count tells the reader that the body was cut.
  EXPECT_TRUE(text.ends_with(" bytes in all)")) << text.substr(text.size() - 100);
}

// An absent region and an empty one are separate inputs, which is why the field is an optional
// string.
struct ConstraintCase {
  const char* name;
  std::optional<std::string> region;
  std::optional<std::string> constraint;  // none: no body at all
};

class BucketSetupConstraint : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(BucketSetupConstraint, NamesTheRegionUnlessItIsTheDefault) {
  const ConstraintCase& c = GetParam();
  FakeBucket fake(c.region);
  // No answer is queued here: the fake server's default one has to count as a successful creation.
  ASSERT_TRUE(fake.bucket.create_bucket(false));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/b");
  if (c.constraint) {
    EXPECT_NE(requests[0].body.find("<LocationConstraint>" + *c.constraint + "</LocationConstraint>"),
              std::string::npos)
        << requests[0].body;
  } else {
    // Searching for the bare name also rules out an empty or self-closing element.
    EXPECT_EQ(requests[0].body.find("LocationConstraint"), std::string::npos) << requests[0].body;
  }
}

// Only eu-west-1 yields a constraint. Absent, empty and us-east-1 all send none, as us-east-1 is
// the region S3 assumes when no constraint is given.
INSTANTIATE_TEST_SUITE_P(
    Regions, BucketSetupConstraint,
    ::testing::Values(ConstraintCase{"NoRegion", std::nullopt, std::nullopt},
                      ConstraintCase{"EmptyRegion", std::string(), std::nullopt},
                      ConstraintCase{"UsEast1", std::string("us-east-1"), std::nullopt},
                      ConstraintCase{"EuWest1", std::string("eu-west-1"), std::string("eu-west-1")}),
    [](const auto& info) { return std::string(info.param.name); });

// The store created the bucket and the answer was lost: the retry meets our
// own bucket, which is the one just created, whether or not reuse is allowed.
TEST(BucketSetup, ALostAnswerToTheCreationStillCreatesTheBucket) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse allowed" : "reuse not allowed");
    // A fresh fake for each pass, so that the request count starts from zero.
    FakeBucket fake;
    // The order matters: the reset loses the first answer, and the 409 then meets the retry. The
    // same 409 as a first answer with reuse false is an error, as the OwnedNotReused row shows.
    fake.server.push(FakeResponse{.fault = test::Fault::Reset});
    fake.server.push(FakeResponse{.status = 409, .body = error_xml("BucketAlreadyOwnedByYou", "yours")});
    auto outcome = fake.bucket.create_bucket(reuse);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(std::holds_alternative<BucketCreated>(*outcome));
    EXPECT_EQ(fake.server.request_count(), 2u);
  }
}

// With no HTTP answer to render, the prefix says "create or associate", unlike the "associate"
// used when the store did refuse.
TEST(BucketSetup, NoAnswerNamesTheBucket) {
  // A port on which nothing listens: every attempt is refused.
  auto bucket = Bucket::create(test::fake_credentials(), "gone", std::string("us-east-1"),
                                 std::string("http://127.0.0.1:1"), std::nullopt);
  ASSERT_TRUE(bucket) << bucket.error().to_string();
  auto outcome = bucket->create_bucket(true);
  ASSERT_FALSE(outcome);
  const std::string text = outcome.error().to_string();
  EXPECT_TRUE(text.starts_with("Couldn't create or associate bucket 'gone': ")) << text;
}

TEST(S3ClientCreate, LogsMissingRegionAndEndpointAndKeepsRegionAbsent) {
  // The capture has to exist before Bucket::create, which writes both records while it runs.
  test::LogCapture records(log::kClientTarget, spdlog::level::debug);
  auto bucket = Bucket::create(test::fake_credentials(), "b", std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(bucket) << bucket.error().to_string();
  // The record speaks of an empty region, yet the bucket keeps nullopt and not an empty string.
  EXPECT_FALSE(bucket->region.has_value());
  EXPECT_EQ(fmt::format("{}", *bucket), "b");
  const auto texts = records.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Region not specified. Setting empty region..."),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Endpoint not specified."), texts.end());
}

// The IPv6 bracket in the endpoint is never closed, so creation itself fails, before any request
// could be made.
TEST(S3ClientCreate, RefusesAnEndpointThatIsNoUrl) {
  auto bucket = Bucket::create(test::fake_credentials(), "b", std::nullopt,
                                 std::string("http://[::1"), std::nullopt);
  ASSERT_FALSE(bucket);
  EXPECT_TRUE(bucket.error().to_string().starts_with("Invalid endpoint: "))
      << bucket.error().to_string();
}

}  // namespace
}  // namespace kb::backend
