// TLS end to end: a second local S3 server that speaks only what our own test
// authority signed, and the tool configured with and without that authority.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/test_ca.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

const std::filesystem::path kScripts = std::filesystem::path(KB_TEST_DATA_DIR) / ".." / ".." / "scripts";

// A port nothing listens on right now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// The server of scripts/rgw-start.sh with its beast frontend also on TLS;
// stopped with the object.
class TlsServer {
 public:
  TlsServer(const TestCa& ca) {
    env_ = {{"KB_RGW_DIR", dir_.path()},
            {"KB_RGW_PORT", std::to_string(free_port())},
            {"KB_RGW_MON_PORT", std::to_string(free_port())},
            {"KB_RGW_SSL_PORT", std::to_string(free_port())},
            {"KB_RGW_SSL_CERT", ca.server_cert.string()},
            {"KB_RGW_SSL_KEY", ca.server_key.string()}};
    start_ = run_program("/bin/bash", {{(kScripts / "rgw-start.sh").string()}, "", env_});
  }
  ~TlsServer() { run_program("/bin/bash", {{(kScripts / "rgw-stop.sh").string()}, "", env_}); }
  const ToolRun& start() const { return start_; }
  std::string https_url() const { return "https://127.0.0.1:" + env_.at("KB_RGW_SSL_PORT"); }
  std::string http_url() const { return "http://127.0.0.1:" + env_.at("KB_RGW_PORT"); }

 private:
  TempDir dir_;  // short: Ceph's socket paths must fit in 107 bytes
  std::map<std::string, std::string> env_;
  ToolRun start_;
};

std::string tls_config(const std::string& url, const std::string& ca_file) {
  return fmt::format(R"({{
  "volumes": {{ "s3": {{ "url": "{}", "region": "default", "tls": {{ "root_ca_certificate": "{}" }} }} }},
  "storages": {{
    "tls": {{ "key_expr": "tls/**", "strip_prefix": "tls",
      "volume": {{ "id": "s3", "bucket": "kb-tls-{}", "reuse_bucket": true,
        "private": {{ "access_key": "KBTESTACCESSKEY00001",
                      "secret_key": "kbtestsecretkey0000000000000000000000001" }} }} }}
  }}
}})",
                     url, ca_file, getpid());
}

TEST(TlsEndToEnd, OnlyTheConfiguredAuthorityIsTrustedAndOnlyOverHttps) {
  if (!std::filesystem::exists("/usr/bin/radosgw")) GTEST_SKIP() << "radosgw is not installed (scripts/setup.sh)";
  auto ca = make_test_ca("tls-it");
  ASSERT_TRUE(ca) << ca.error().to_string();
  auto other_ca = make_test_ca("tls-it-other");
  ASSERT_TRUE(other_ca) << other_ca.error().to_string();
  TlsServer server(*ca);
  ASSERT_EQ(server.start().exit_code, 0) << server.start().err;
  TempDir dir;

  // The server's own authority: puts and gets work over TLS.
  std::string good = dir.write("good.json", tls_config(server.https_url(), ca->ca_cert.string()));
  auto put = run_tool({{"-c", good, "put", "tls/a", "over tls"}});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  auto get = run_tool({{"-c", good, "get", "tls/a"}});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "tls/a (text/plain): over tls\n");

  // Another authority: the first request (bucket creation) fails the TLS check.
  std::string wrong = dir.write("wrong.json", tls_config(server.https_url(), other_ca->ca_cert.string()));
  auto refused = run_tool({{"-c", wrong, "get", "tls/a"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr(wrong + ": storage 'tls': not created: "));
  EXPECT_THAT(refused.err, AnyOf(HasSubstr("certificate"), HasSubstr("SSL"), HasSubstr("TLS")));
  EXPECT_TRUE(refused.out.empty()) << refused.out;

  // TLS settings with an http URL: every request is refused, nothing is sent in the clear.
  std::string plain = dir.write("plain.json", tls_config(server.http_url(), ca->ca_cert.string()));
  auto status = run_tool({{"-c", plain, "status"}});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.err, HasSubstr(plain + ": storage 'tls': not created: "));
  auto put_plain = run_tool({{"-c", plain, "put", "tls/b", "never"}});
  EXPECT_EQ(put_plain.exit_code, 1);
  EXPECT_THAT(put_plain.err, HasSubstr("no storage's key_expr includes 'tls/b'"));
}

}  // namespace
}  // namespace kb::test
