#pragma once
// TLS settings a volume may give every request of its clients.

#include <memory>
#include <string>

namespace kb::s3 {

// With these settings a request trusts exactly `ca_pem` (no system roots),
// speaks TLS 1.2 or newer and HTTP/1.1 only, and refuses any scheme but https.
struct TlsSettings {
  std::string ca_pem;  // the trusted root certificates, PEM, in file order
};

using SharedTlsSettings = std::shared_ptr<const TlsSettings>;

}  // namespace kb::s3
