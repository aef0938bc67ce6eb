// Garbage, truncated and huge root-certificate files, through create_volume of
// the loaded library: a clear error naming the file, or acceptance when the
// file simply holds no certificate.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/backend/pem_certificates.hpp"
#include "tests/support/loaded_plugin.hpp"
#include "tests/support/test_data.hpp"

namespace kb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";

// The first certificate section of a known-good file, with its markers.
std::string good_certificate() {
  const std::string roots = test::read_test_data("tls/two_roots.pem");
  const auto start = roots.find(kBegin);
  const auto end = roots.find(kEnd, start);
  return roots.substr(start, end + kEnd.size() - start);
}

std::string base64_body(const std::string& section) {
  return section.substr(kBegin.size(), section.size() - kBegin.size() - kEnd.size());
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  // Random bytes only stand for "no certificate" while they hold no marker.
  for (auto p = out.find("-----"); p != std::string::npos; p = out.find("-----", p)) out[p] = 'x';
  return out;
}

class BadInputPem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kb-pem-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static Result<std::unique_ptr<host::Volume>> volume_for(const std::string& path) {
    return test::create_loaded_volume(json{{"tls", {{"root_ca_certificate", path}}}});
  }

  fs::path dir_;
};

TEST_F(BadInputPem, BrokenSectionsFailNamingTheFile) {
  const std::string cert = good_certificate();
  const std::string body = base64_body(cert);
  struct Case {
    std::string name, content;
  };
  const std::vector<Case> cases = {
      {"begin_without_end.pem", std::string(kBegin) + body},
      {"begin_only.pem", std::string(kBegin)},
      {"truncated_base64.pem", std::string(kBegin) + body.substr(0, body.size() / 2) + "\n" + std::string(kEnd)},
      {"cut_mid_line.pem", std::string(kBegin) + body.substr(0, body.size() / 2 + 7) + "\n" + std::string(kEnd)},
      {"not_base64.pem", std::string(kBegin) + "!!!!not*base64%%%%\n" + std::string(kEnd)},
      {"garbage_der.pem", std::string(kBegin) + "AAECAwQFBgcICQoLDA0ODw==\n" + std::string(kEnd)},
      {"empty_section.pem", std::string(kBegin) + std::string(kEnd)},
      {"good_then_unterminated.pem", cert + std::string(kBegin) + body},
      {"other_type_unterminated.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"},
      {"huge_garbage_section.pem",
       std::string(kBegin) + std::string(12 << 20, 'A') + "\n" + std::string(kEnd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    auto volume = volume_for(path);
    ASSERT_FALSE(volume.has_value());
    EXPECT_NE(volume.error().to_string().find(path), std::string::npos) << volume.error().to_string();
  }
}

TEST_F(BadInputPem, FilesWithoutAnyCertificateAreAccepted) {
  struct Case {
    std::string name, content;
  };
  const std::vector<Case> cases = {
      {"empty.pem", ""},
      {"random.bin", random_bytes(64 * 1024, 1)},
      {"nul_bytes.pem", std::string(4096, '\0')},
      {"end_without_begin.pem", std::string(kEnd)},
      {"huge_text.pem", std::string(12 << 20, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    EXPECT_EQ(backend::read_pem_certificates(path).value_or("error"), "");
    auto volume = volume_for(path);
    EXPECT_TRUE(volume.has_value()) << volume.error().to_string();
  }
}

// Noise around a good section does not hide it, nor does a huge file.
TEST_F(BadInputPem, GoodSectionsAmidNoiseAreTrusted) {
  const std::string cert = good_certificate();
  struct Case {
    std::string name, content;
  };
  const std::vector<Case> cases = {
      {"random_then_cert.pem", random_bytes(100'000, 2) + "\n" + cert},
      {"cert_then_random.pem", cert + random_bytes(100'000, 3)},
      {"huge_then_cert.pem", std::string(12 << 20, '\n') + cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    auto pem = backend::read_pem_certificates(path);
    ASSERT_TRUE(pem.has_value()) << pem.error().to_string();
    EXPECT_NE(pem->find(base64_body(cert).substr(0, 64)), std::string::npos);
    EXPECT_TRUE(volume_for(path).has_value());
  }
}

// Files beyond the bound, and paths that are no file at all, are refused with
// a clear error before they are read: a device would otherwise feed the read
// without end.
TEST_F(BadInputPem, OversizedFilesAndNonFilesAreRefused) {
  const std::string cert = good_certificate();
  const std::string over_limit = "the file is larger than 16 MiB";
  struct Case {
    std::string name, path, message;
  };
  const std::string just_over = (dir_ / "just_over.pem").string();
  {
    std::ofstream(just_over, std::ios::binary) << cert;
    fs::resize_file(just_over, backend::kMaxCertificateFileBytes + 1);  // sparse
  }
  const std::string fifo = (dir_ / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"just over the bound", just_over, over_limit},
      {"huge garbage section",
       write("huge_garbage_section.pem",
             std::string(kBegin) + std::string(24 << 20, 'A') + "\n" + std::string(kEnd)),
       over_limit},
      {"huge text", write("huge_text.pem", std::string(48 << 20, 'z')), over_limit},
      {"huge then cert", write("huge_then_cert.pem", std::string(40 << 20, '\n') + cert),
       over_limit},
      {"endless device", "/dev/zero", "not a regular file"},
      {"pipe without writer", fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pem = backend::read_pem_certificates(c.path);
    ASSERT_FALSE(pem.has_value());
    EXPECT_EQ(pem.error().to_string().rfind(
                  "Could not read root certificates from " + c.path + ": " + c.message, 0),
              0u)
        << pem.error().to_string();
    auto volume = volume_for(c.path);
    ASSERT_FALSE(volume.has_value());
    EXPECT_NE(volume.error().to_string().find(c.message), std::string::npos);
  }
  // At the bound exactly the file is read (and holds one certificate).
  const std::string at_limit = (dir_ / "at_limit.pem").string();
  {
    std::ofstream out(at_limit, std::ios::binary);
    out << cert << std::string(backend::kMaxCertificateFileBytes - cert.size(), '\n');
  }
  auto pem = backend::read_pem_certificates(at_limit);
  ASSERT_TRUE(pem.has_value()) << pem.error().to_string();
  EXPECT_NE(pem->find(base64_body(cert).substr(0, 64)), std::string::npos);
}

}  // namespace
}  // namespace kb
