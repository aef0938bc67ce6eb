/*
 * Writes S3 answers as XML text and opens a bucket handle against a fake server. Tests script the
 * server with these texts and run operations on the handle. Keys, codes and messages go in
 * unescaped, so a text with "&" or "<" must arrive already escaped.
 */
#include "tests/support/s3_client_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kb::test {

std::string list_page_xml(const std::vector<std::optional<std::string>>& keys,
                          std::optional<std::string> next_token) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  // Counts entries without a key as well, so it equals the number of <Contents> elements.
  xml += fmt::format("<KeyCount>{}</KeyCount><MaxKeys>1000</MaxKeys>", keys.size());
  // The flag and the token below come from the same argument, so a page is marked truncated
  // exactly when it carries a token.
  xml += fmt::format("<IsTruncated>{}</IsTruncated>", next_token ? "true" : "false");
  if (next_token) xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", *next_token);
  for (const auto& key : keys) {
    xml += "<Contents>";
    if (key) xml += fmt::format("<Key>{}</Key>", *key);
    xml += "<LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>\"e\"</ETag>"
           "<Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  return xml + "</ListBucketResult>";
}

std::string error_xml(const std::string& code, const std::string& message) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message>"
      "<RequestId>r1</RequestId></Error>",
      code, message);
}

std::string delete_result_xml(const std::vector<std::string>& deleted,
                              const std::vector<std::string>& failed) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>";
  for (const auto& k : deleted) xml += fmt::format("<Deleted><Key>{}</Key></Deleted>", k);
  for (const auto& k : failed) {
    xml += fmt::format(
        "<Error><Key>{}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", k);
  }
  return xml + "</DeleteResult>";
}

s3::Credentials fake_credentials() {
  return s3::Credentials{"AKFAKE", s3::SecretString("fake-secret"), std::nullopt, "korvo-s3-backend"};
}

namespace {

backend::Bucket make_bucket(const FakeStoreServer& server, std::optional<std::string> region,
                            std::string name) {
  auto bucket = backend::Bucket::create(fake_credentials(), std::move(name), std::move(region),
                                        server.endpoint(), std::nullopt);
  if (!bucket) {
    ADD_FAILURE() << bucket.error().to_string();
    // A constructor's initialiser needs a bucket and there is none to return, so the process ends
    // after the reason is reported.
    std::abort();
  }
  return std::move(*bucket);
}

}  // namespace

FakeBucket::FakeBucket(std::optional<std::string> region, std::string name)
    : bucket(make_bucket(server, std::move(region), std::move(name))) {}

}  // namespace kb::test
