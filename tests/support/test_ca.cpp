/*
 * Makes a throwaway certificate authority by running the openssl command line tool in a folder of
 * its own. The steps depend on each other: the authority's key and certificate, then the server's
 * key and signing request, then the signature that joins them. The returned TestCa owns the
 * folder, so its paths are valid only while it lives.
 */
#include "tests/support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

namespace kb::test {
namespace {

// The tool's output is discarded, so the error carries just the command line.
Status run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    return KB_FAIL("Command failed: {}", command);
  }
  return {};
}

}  // namespace

TestCa::~TestCa() {
  // A moved-from object has an empty dir, which leaves removal to the last owner. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

Result<TestCa> make_test_ca(const std::string& name) {
  TestCa ca;
  std::error_code ec;
  // The process id keeps test binaries that run in parallel apart.
  ca.dir = std::filesystem::temp_directory_path(ec) / fmt::format("kb-test-ca-{}-{}", name, ::getpid());
  std::filesystem::create_directories(ca.dir, ec);
  if (ec) return KB_FAIL("Cannot create {}: {}", ca.dir.string(), ec.message());
  ca.ca_cert = ca.dir / "ca.pem";
  ca.server_cert = ca.dir / "server.pem";
  ca.server_key = ca.dir / "server.key";
  const auto ca_key = ca.dir / "ca.key";
  const auto csr = ca.dir / "server.csr";
  const auto ext = ca.dir / "server.ext";
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  if (auto s = run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                               "-keyout '{}' -out '{}' -days 2 -subj '/CN=kb test CA {}' "
                               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                               ca_key.string(), ca.ca_cert.string(), name));
      !s)
    return std::unexpected(s.error());
  if (auto s = run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                               "-keyout '{}' -out '{}' -subj '/CN=127.0.0.1'",
                               ca.server_key.string(), csr.string()));
      !s)
    return std::unexpected(s.error());
  // The request holds only a common name; the alternative names that clients check come from the
  // extensions file.
  if (auto s = run(fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial "
                               "-out '{}' -days 2 -extfile '{}'",
                               csr.string(), ca.ca_cert.string(), ca_key.string(),
                               ca.server_cert.string(), ext.string()));
      !s)
    return std::unexpected(s.error());
  std::ifstream in(ca.ca_cert);
  std::stringstream pem;
  pem << in.rdbuf();
  ca.ca_pem = pem.str();
  return ca;
}

}  // namespace kb::test
