#pragma once
// An OpenID Connect identity provider on 127.0.0.1 for web identity tests
// against the local gateway: its discovery document and signing key (JWKS),
// and JWTs it signs (RS256), as a cluster's issuer gives them to pods.

#include <chrono>
#include <string>

#include "model/zresult.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {

class FakeOidcProvider {
 public:
  // Makes the RSA key and its self-signed certificate with the openssl tool.
  static Result<std::unique_ptr<FakeOidcProvider>> create();

  std::string issuer() const { return server_.endpoint(); }  // http://127.0.0.1:PORT
  // SHA-1 of the certificate (hex), as IAM's provider registration wants it.
  const std::string& thumbprint() const { return thumbprint_; }
  // A token for `audience`, valid for `lifetime`.
  Result<std::string> token(const std::string& audience, std::chrono::seconds lifetime) const;

 private:
  FakeOidcProvider() = default;
  TempDir dir_;
  std::string key_file_;
  std::string thumbprint_;
  FakeStoreServer server_;
};

}  // namespace kb::test
