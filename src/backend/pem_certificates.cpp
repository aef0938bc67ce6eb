/*
 * Loads a bounded file into memory, walks its PEM sections with OpenSSL and gathers the
 * certificates as fresh PEM text. The first failure ends the whole read, so a caller gets all the
 * certificates or an error, not a part. OpenSSL's per-thread error queue tells the normal end of
 * input from a malformed section, which is why it is cleared at set points.
 */
#include "src/backend/pem_certificates.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "src/backend/os_error.hpp"

namespace kb::backend {
namespace {

constexpr std::size_t kReadBufferSize = 8192;

// Closes on every return path. The returned error is built before this runs, so close() cannot
// overwrite the errno it carries.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the whole file, refusing more than `limit` bytes and anything that is
// not a regular file: a device or a pipe could feed bytes for ever.
Result<std::string> read_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a pipe without a writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(OsError{errno});
  FdCloser closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return fail(OsError{errno});
  // Opening a directory for reading succeeds, so it is caught here and gets the system's own text.
  if (S_ISDIR(info.st_mode)) return fail(OsError{EISDIR});
  if (!S_ISREG(info.st_mode)) {
    return KB_FAIL("Could not read root certificates from {}: not a regular file", path);
  }
  auto too_large = [&] {
    return KB_FAIL("Could not read root certificates from {}: the file is larger than {} MiB",
                   path, limit >> 20);
  };
  // Refused before the reserve below, which bounds that allocation. A file of exactly `limit`
  // bytes still passes.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, kReadBufferSize> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so nothing is lost by trying
      // again.
      if (errno == EINTR) continue;
      return fail(OsError{errno});
    }
    if (n == 0) return content;
    // The file may have grown since fstat.
    if (content.size() + static_cast<std::size_t>(n) > limit) return too_large();
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// The text of OpenSSL's oldest queued error, or a fallback; clears the queue.
std::string take_openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Result<std::string> to_pem(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return KB_FAIL("Could not encode a root certificate: {}", take_openssl_error("out of memory"));
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before `out` frees it.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<std::string> read_pem_certificates(const std::string& path) {
  auto content = read_file(path, kMaxCertificateFileBytes);
  KB_TRY(content);

  // The BIO reads from `content` without copying it, so `content` must outlive it. The size limit,
  // 16777216 bytes, keeps the cast to int in range.
  Bio in(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
  if (!in) return KB_FAIL("Could not read root certificates from {}: out of memory", path);
  // An error left from earlier calls on this thread would otherwise be reported as this file's.
  ERR_clear_error();
  std::string pem;
  // Counts certificates, not sections: when a key section comes before a broken certificate, the
  // error still speaks of certificate 1.
  for (int index = 1;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      // OpenSSL reports running out of sections as this error, so it is the normal way out of the
      // loop.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section
        return pem;
      }
      return KB_FAIL("Could not read root certificates from {}: {}", path,
                     take_openssl_error("malformed PEM"));
    }
    // The three buffers belong to the caller after a successful read; owning them here frees them
    // on `continue` and on the error returns too.
    std::unique_ptr<char, OpenSslFree> name(raw_name);
    std::unique_ptr<char, OpenSslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpenSslFree> data(raw_data);
    if (std::strcmp(name.get(), PEM_STRING_X509) != 0) continue;

    // d2i_X509 moves this pointer past what it parsed, so it gets a copy while `data` keeps the
    // start.
    const unsigned char* p = data.get();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    // If 900 of 910 bytes are parsed, `p` stops 10 short of the end and the section is refused;
    // the fallback text then names the cause.
    if (!cert || p != data.get() + len) {
      return KB_FAIL("Certificate {} in {} is not a valid certificate: {}", index, path,
                     take_openssl_error("trailing bytes after the certificate"));
    }
    auto encoded = to_pem(cert.get());
    KB_TRY(encoded);
    pem += *encoded;
    ++index;
  }
}

}  // namespace kb::backend
