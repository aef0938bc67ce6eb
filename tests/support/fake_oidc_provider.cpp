/*
 * Sets up an identity provider whose published key matches the tokens it signs. Creation runs the
 * openssl tool to write a key and certificate into a temporary directory, derives the thumbprint
 * and the JWKS from the certificate, and installs a handler that serves the discovery and key
 * documents. Signing reads the private key back from that directory, so the directory has to live
 * as long as the provider. The key id in the JWKS and the one in each token header must stay
 * equal, because verifiers use it to pick the key.
 */
#include "tests/support/fake_oidc_provider.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kb::test {
namespace {

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, plus a
// terminating NUL: 20 bytes need 28 + 1. Its return value leaves out the NUL, so the resize drops
// it. The URL form swaps two characters and strips the padding, so the bytes fb ff give `+/8=`
// plain and `-_8` for URLs.
std::string base64(const unsigned char* data, std::size_t size, bool url) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  if (!url) return out;
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string base64url(std::string_view text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// A file that cannot be opened yields an empty string; callers notice when the PEM parse returns
// null.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<std::unique_ptr<FakeOidcProvider>> FakeOidcProvider::create() {
  std::unique_ptr<FakeOidcProvider> p(new FakeOidcProvider());
  p->key_file_ = p->dir_.path() + "/key.pem";
  const std::string cert_file = p->dir_.path() + "/cert.pem";
  // `-nodes` leaves the key unencrypted, so signing can load it later without a passphrase.
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 -subj /CN=kb-oidc >/dev/null 2>&1",
      p->key_file_, cert_file);
  if (std::system(command.c_str()) != 0) return plain_error("openssl could not make the provider's key");

  const std::string cert_pem = read_all(cert_file);
  // The BIO reads straight from the string's memory without copying it, so the string must outlive
  // the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return plain_error("cannot read the provider's certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. Both the thumbprint and `x5c` read
  // from it, so it is freed only after them.
  const int der_size = i2d_X509(cert.get(), &der);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1_size = 0;
  EVP_Digest(der, static_cast<std::size_t>(der_size), sha1, &sha1_size, EVP_sha1(), nullptr);
  for (unsigned int i = 0; i < sha1_size; ++i) p->thumbprint_ += fmt::format("{:02x}", sha1[i]);
  // `x5c` takes standard padded base64 of the DER, unlike the other JWK fields, which use the URL
  // form.
  const std::string x5c = base64(der, static_cast<std::size_t>(der_size), false);
  OPENSSL_free(der);

  // This pointer is borrowed from the certificate and must not be freed, while the modulus fetched
  // below is a fresh BIGNUM that must be.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return plain_error("no RSA modulus");
  // BN_bn2bin writes big-endian with no leading zero bytes, the form a JWK modulus needs; a
  // 2048-bit key gives 256 bytes.
  std::string modulus(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
  BN_free(n);

  const std::string issuer = p->server_.endpoint();
  const std::string discovery = nlohmann::json{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"}}.dump();
  const std::string jwks =
      nlohmann::json{{"keys",
                      {{{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", "kb-1"},
                        {"n", base64url(modulus)}, {"e", "AQAB"}, {"x5c", {x5c}}}}}}
          .dump();
  // The documents are captured by value because the handler outlives this function and runs on the
  // server's thread.
  p->server_.set_handler([discovery, jwks](const RecordedRequest& r) -> FakeResponse {
    if (r.path == "/.well-known/openid-configuration") return FakeResponse{.body = discovery};
    if (r.path == "/jwks") return FakeResponse{.body = jwks};
    return FakeResponse{.status = 404};
  });
  return p;
}

// A negative lifetime puts `exp` in the past and so gives a correctly signed but expired token.
Result<std::string> FakeOidcProvider::token(const std::string& audience, std::chrono::seconds lifetime) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string header = base64url(R"({"alg":"RS256","kid":"kb-1","typ":"JWT"})");
  const std::string claims = base64url(nlohmann::json{{"iss", issuer()},
                                                      {"sub", "system:serviceaccount:kb:router"},
                                                      {"aud", audience},
                                                      {"iat", now},
                                                      {"exp", now + lifetime.count()}}
                                           .dump());
  // The signature covers these exact encoded characters, so the same string must go into the token
  // unchanged.
  const std::string signed_part = header + "." + claims;
  const std::string key_pem = read_all(key_file_);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // A key that failed to load is caught first, before it can reach OpenSSL. The signing call with
  // a null output only reports the largest size the signature may take; the second call writes it
  // and sets the true size.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signed_part.data()),
                     signed_part.size()) != 1) {
    return plain_error("cannot sign the token");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    return plain_error("cannot sign the token");
  }
  signature.resize(size);
  return signed_part + "." + base64url(signature);
}

}  // namespace kb::test
