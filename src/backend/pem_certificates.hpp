#pragma once
// Root certificates read from a PEM file.

#include <cstddef>
#include <string>

#include "model/zresult.hpp"
#include "src/backend/limits.hpp"

namespace kb::backend {


// Every CERTIFICATE section of the file at `path`, in file order, each checked
// to be a certificate and re-encoded as PEM; other sections are skipped. A
// file without any certificate gives an empty text. A file larger than
// kMaxCertificateFileBytes, or one that is not a regular file, is refused.
Result<std::string> read_pem_certificates(const std::string& path);

}  // namespace kb::backend
