/*
 * Checks the two steps from configuration to a request address. resolve_endpoint turns an optional
 * URL and a region into an Endpoint, or an error for a URL it cannot use; object_target then
 * combines an Endpoint with bucket, key and query into the URL to send, the path to sign and the
 * Host header. The Endpoint's path_style flag links the steps, as it decides whether the bucket
 * goes into the path or the host name.
 */
#include "src/s3/endpoint.hpp"

#include <gtest/gtest.h>

namespace kb::s3 {
namespace {

// An empty region becomes us-east-1 for the host as well as for signing. A configured URL switches
// to path-style and keeps its own host, so the region then affects signing only.
TEST(Endpoint, ResolvesConfiguredAndRegionalEndpoints) {
  struct Case {
    std::optional<std::string> url;
    std::string_view region;
    Endpoint want;
  };
  // Parsing also normalizes: scheme and host become lower case, a trailing slash is dropped
  // ("/s3/base/" gives "/s3/base", "/" gives ""), an IPv6 host keeps its brackets, and a port not
  // written stays nullopt.
  const Case cases[] = {
      {std::nullopt, "", {"https", "s3.us-east-1.amazonaws.com", std::nullopt, "", false, "us-east-1"}},
      {std::nullopt, "eu-west-1", {"https", "s3.eu-west-1.amazonaws.com", std::nullopt, "", false, "eu-west-1"}},
      {"http://127.0.0.1:7480", "", {"http", "127.0.0.1", 7480, "", true, "us-east-1"}},
      {"https://minio.local/", "eu-west-1", {"https", "minio.local", std::nullopt, "", true, "eu-west-1"}},
      {"https://gw.example:8443/s3/base/", "r1", {"https", "gw.example", 8443, "/s3/base", true, "r1"}},
      {"http://[::1]:9000", "", {"http", "[::1]", 9000, "", true, "us-east-1"}},
      {"HTTPS://Host.Example", "", {"https", "host.example", std::nullopt, "", true, "us-east-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>"));
    auto got = resolve_endpoint(c.url, c.region);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->base_path, c.want.base_path);
    EXPECT_EQ(got->path_style, c.want.path_style);
    EXPECT_EQ(got->signing_region, c.want.signing_region);
  }
}

TEST(Endpoint, RefusesWhatIsNotAnHttpEndpoint) {
  const std::string_view bad[] = {"not a url", "", "ftp://host/", "http://user:pw@host/",
                                  "http://host:99999/", "://nohost"};
  for (auto url : bad) {
    SCOPED_TRACE(url);
    // The empty string is passed as a URL that is present, so it is refused; only nullopt selects
    // the regional default.
    auto got = resolve_endpoint(std::string(url), "");
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 matches at the start only, making this a prefix test. The size check
    // after it requires a reason to follow the prefix.
    EXPECT_EQ(got.error().to_string().rfind("Invalid endpoint: ", 0), 0u) << got.error().to_string();
    EXPECT_GT(got.error().to_string().size(), std::string_view("Invalid endpoint: ").size());
  }
}

TEST(Endpoint, TargetsKeepTheKeyBytesAndSignWhatIsSent) {
  const Endpoint path_style{"http", "127.0.0.1", 7480, "/base", true, "us-east-1"};
  const Endpoint virtual_hosted{"https", "s3.eu-west-1.amazonaws.com", std::nullopt, "", false, "eu-west-1"};
  struct Case {
    const Endpoint* ep;
    std::string_view bucket, key;
    std::vector<std::pair<std::string, std::string>> query;
    std::string_view url, canonical_uri, host;
  };
  // Keys are percent-encoded except for "/", and repeated slashes survive, since "/lead//double"
  // names a different object than "lead/double". Query parameters come out sorted by name whatever
  // order they are given in, and "delete" with no value keeps its "=". The canonical URI leaves
  // the query out.
  const Case cases[] = {
      {&path_style, "b", "a b/+c", {}, "http://127.0.0.1:7480/base/b/a%20b/%2Bc", "/base/b/a%20b/%2Bc",
       "127.0.0.1:7480"},
      {&path_style, "b", "", {{"list-type", "2"}, {"continuation-token", "x/y+="}},
       "http://127.0.0.1:7480/base/b?continuation-token=x%2Fy%2B%3D&list-type=2", "/base/b", "127.0.0.1:7480"},
      {&path_style, "b", "/lead//double", {}, "http://127.0.0.1:7480/base/b//lead//double",
       "/base/b//lead//double", "127.0.0.1:7480"},
      {&path_style, "b", "", {{"delete", ""}}, "http://127.0.0.1:7480/base/b?delete=", "/base/b", "127.0.0.1:7480"},
      {&virtual_hosted, "bucket", "k#?", {}, "https://bucket.s3.eu-west-1.amazonaws.com/k%23%3F", "/k%23%3F",
       "bucket.s3.eu-west-1.amazonaws.com"},
      {&virtual_hosted, "bucket", "", {}, "https://bucket.s3.eu-west-1.amazonaws.com/", "/",
       "bucket.s3.eu-west-1.amazonaws.com"},
      // A dotted name does not fit the certificate's wildcard: path-style instead.
      {&virtual_hosted, "my.bucket", "k", {}, "https://s3.eu-west-1.amazonaws.com/my.bucket/k", "/my.bucket/k",
       "s3.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Target t = object_target(*c.ep, c.bucket, c.key, c.query);
    EXPECT_EQ(t.url, c.url);
    // This has to equal the path inside the URL byte for byte, or the server would compute another
    // signature than the one sent.
    EXPECT_EQ(t.canonical_uri, c.canonical_uri);
    EXPECT_EQ(t.host_header, c.host);
  }
}

}  // namespace
}  // namespace kb::s3
