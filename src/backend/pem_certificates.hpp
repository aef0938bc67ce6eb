#pragma once
// Root certificates read from a PEM file.

#include <cstddef>
#include <string>

#include "model/zresult.hpp"

namespace kb::backend {

// Far above any real bundle (a whole system store is a few hundred KiB), low
// enough that a wrong path such as a device cannot exhaust memory.
inline constexpr std::size_t kMaxCertificateFileBytes = std::size_t{16} << 20;

// Every CERTIFICATE section of the file at `path`, in file order, each checked
// to be a certificate and re-encoded as PEM; other sections are skipped. A
// file without any certificate gives an empty text. A file larger than
// kMaxCertificateFileBytes, or one that is not a regular file, is refused.
Result<std::string> read_pem_certificates(const std::string& path);

}  // namespace kb::backend
