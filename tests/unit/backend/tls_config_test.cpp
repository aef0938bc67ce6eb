/*
 * Loads TLS settings from JSON properties that name a PEM file and checks which certificates end
 * up trusted and which error each bad input gives. The tests go through TlsConfig::create, mostly
 * by way of a small helper, and read the resulting PEM text back with OpenSSL to compare common
 * names. Errors come in two kinds that the tests tell apart by type: ZError for bad properties or
 * certificates, and OsError for a file that the system cannot open or read.
 */
#include "src/backend/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/backend/os_error.hpp"
#include "src/log/log.hpp"
#include "tests/support/log_capture.hpp"

namespace kb::backend {
using namespace kb::s3;
namespace {

using nlohmann::json;

// Ends in a slash so that file names can be appended directly; the bare value also serves below as
// a path that is a directory.
const std::string kTlsData = std::string(KB_TEST_DATA_DIR) + "/tls/";

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The common names of the certificates in `pem`, in order.
std::vector<std::string> subjects(const std::string& pem) {
  std::vector<std::string> out;
  // The BIO reads straight from the string's memory without copying it, so `pem` must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  // Skips PEM blocks of other kinds and returns null at the end of the text or at a certificate it
  // cannot parse, so the list stops there. Each certificate returned belongs to the caller and is
  // freed in the loop.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    out.emplace_back(cn);
    X509_free(cert);
  }
  return out;
}

Result<TlsConfig> load(const std::string& path) {
  return TlsConfig::create(json{{"root_ca_certificate", path}});
}

TEST(TlsClientConfigTest, TrustsEveryCertificateOfTheFileInOrder) {
  struct Case {
    std::string file;
    std::vector<std::string> roots;
  };
  // A private key beside a root is left out of the kept text, and a file without any certificate
  // still loads, with an empty list of roots.
  std::vector<Case> cases = {
      {"two_roots.pem", {"kb test root alpha", "kb test root beta"}},
      {"key_and_root.pem", {"kb test root beta"}},
      {"no_certificate.pem", {}},
  };
  for (const auto& c : cases) {
    auto tls = load(kTlsData + c.file);
    ASSERT_TRUE(tls.has_value()) << c.file << ": " << tls.error().to_string();
    ASSERT_NE(tls->settings(), nullptr);
    EXPECT_EQ(subjects(tls->settings()->ca_pem), c.roots) << c.file;
    EXPECT_EQ(tls->settings()->ca_pem.find("PRIVATE KEY"), std::string::npos) << c.file;
  }
}

TEST(TlsClientConfigTest, ReadsFilesLargerThanTheReadBuffer) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "kb_tls_large";
  std::filesystem::create_directories(dir);
  auto path = (dir / "large.pem").string();
  {
    // The stream is closed at the end of this block, so the file is complete before it is loaded.
    std::ofstream out(path, std::ios::binary);
    // 8190 characters and a newline put the first root's file at offset 8191, so a reader taking
    // 8192 bytes at a time would get only its first byte in the first chunk.
    out << std::string(8190, '#') << "\n" << slurp(kTlsData + "two_roots.pem");
    for (int i = 0; i < 20; ++i) out << slurp(kTlsData + "key_and_root.pem");
  }
  auto tls = load(path);
  ASSERT_TRUE(tls.has_value()) << tls.error().to_string();
  auto roots = subjects(tls->settings()->ca_pem);
  // Two roots from the first file and one from each of the 20 copies: 2 + 20 = 22. Repeated
  // certificates are kept, not merged.
  ASSERT_EQ(roots.size(), 22u);
  EXPECT_EQ(roots.front(), "kb test root alpha");
  EXPECT_EQ(roots.back(), "kb test root beta");
}

TEST(TlsClientConfigTest, CopiesShareTheSettings) {
  auto tls = load(kTlsData + "two_roots.pem");
  ASSERT_TRUE(tls.has_value());
  TlsConfig copy = *tls;
  // Compares the pointers, not the contents: a copy must refer to the same settings object.
  EXPECT_EQ(copy.settings().get(), tls->settings().get());
}

TEST(TlsClientConfigTest, PropertyErrors) {
  struct Case {
    json tls;
    std::string message;
  };
  const std::string wrong_type =
      "Property root_ca_certificate must be of type string and point to the path of the root "
      "certificate.";
  // A misspelled property counts as a missing one, and an array is refused even when it holds a
  // single path.
  std::vector<Case> cases = {
      {json::object(), "Missing property root_ca_certificate."},
      {json{{"root_ca_cert", "x.pem"}}, "Missing property root_ca_certificate."},
      {json{{"root_ca_certificate", 42}}, wrong_type},
      {json{{"root_ca_certificate", json::array({"a.pem"})}}, wrong_type},
  };
  for (const auto& c : cases) {
    auto tls = TlsConfig::create(c.tls);
    ASSERT_FALSE(tls.has_value()) << c.tls.dump();
    const ZError* z = tls.error().as<ZError>();
    ASSERT_NE(z, nullptr) << c.tls.dump();
    EXPECT_EQ(z->message, c.message);
  }
}

TEST(TlsClientConfigTest, UnreadableFileGivesTheSystemsError) {
  struct Case {
    std::string path;
    int code;
  };
  // The second path is the data directory itself: opening it succeeds and only reading it fails,
  // so both steps must report the system's error.
  std::vector<Case> cases = {
      {kTlsData + "does_not_exist.pem", ENOENT}, {kTlsData, EISDIR},  // opens, but cannot be read
  };
  for (const auto& c : cases) {
    auto tls = load(c.path);
    ASSERT_FALSE(tls.has_value()) << c.path;
    const OsError* os = tls.error().as<OsError>();
    ASSERT_NE(os, nullptr) << tls.error().to_string();
    EXPECT_EQ(os->code, c.code);
    EXPECT_EQ(tls.error().to_string(), std::strerror(c.code));
  }
  // The loop compares with strerror, whatever that returns; this pins the literal text once.
  EXPECT_EQ(load(kTlsData + "does_not_exist.pem").error().to_string(), "No such file or directory");
}

TEST(TlsClientConfigTest, CorruptCertificateFailsNamingTheFile) {
  // Unlike no_certificate.pem, which loads with no roots, these files are refused, and the message
  // must contain the path exactly as it was given.
  for (const char* file : {"corrupt_certificate.pem", "root_then_corrupt.pem"}) {
    auto tls = load(kTlsData + file);
    ASSERT_FALSE(tls.has_value()) << file;
    const ZError* z = tls.error().as<ZError>();
    ASSERT_NE(z, nullptr) << tls.error().to_string();
    EXPECT_NE(z->message.find(kTlsData + file), std::string::npos) << z->message;
  }
}

TEST(TlsClientConfigTest, WritesItsDebugRecordFirst) {
  // Empty properties make the creation fail, yet the record is there, so it is written before the
  // properties are checked. It is also the only one.
  test::LogCapture debug{log::kConfigTarget, spdlog::level::debug};
  (void)TlsConfig::create(json::object());
  EXPECT_EQ(debug.texts(), std::vector<std::string>{"Loading TLS config values..."});
}

}  // namespace
}  // namespace kb::backend
