#pragma once
// Root certificates read from a PEM file.

#include <string>

#include "model/zresult.hpp"

namespace kb::s3 {

// Every CERTIFICATE section of the file at `path`, in file order, each checked
// to be a certificate and re-encoded as PEM; other sections are skipped. A
// file without any certificate gives an empty text.
Result<std::string> read_pem_certificates(const std::string& path);

}  // namespace kb::s3
