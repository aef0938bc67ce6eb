#include "src/s3/curl_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "src/s3/ascii.hpp"

namespace kb::s3 {
namespace {

// Room for `needed` bytes. A server's announced length is trusted only as
// far as the bytes it has sent: the room doubles with what has arrived, and
// jumps to the announced length once that is at most four times what came.
// A large body's room grows by remapping its pages (untouched room is never
// resident), so an honest body peaks at about its own size, and a false
// announcement reserves at most four times what came.
void make_room(CURL* easy, BodyBuffer& body, std::size_t needed) {
  if (needed <= body.capacity()) return;
  constexpr std::size_t kFirstRoom = 64 * 1024;
  std::size_t room = std::max({needed, kFirstRoom, body.capacity() * 2});
  curl_off_t announced = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) >= needed) {
    const auto whole = static_cast<std::uint64_t>(announced);
    if (whole <= 4 * static_cast<std::uint64_t>(std::max(body.size(), kFirstRoom))) {
      room = static_cast<std::size_t>(whole);
    } else {
      room = std::min<std::uint64_t>(room, whole);
    }
  }
  body.reserve(room);  // bad_alloc is caught by the caller
}

constexpr long kReadBufferBytes = 128 * 1024;

// A header line's name or value: blanks before it, blanks and the line end after it.
std::string_view header_part(std::string_view s) { return trim(s, " \t", kBlanks); }

// The connection itself failed, not the answer: what a restarting or
// failing-over store shows, and what waiting mends.
bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

bool request_sent(CURL* easy) {
  long header_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &header_bytes);
  return header_bytes > 0;
}

// Failures that come from the settings or the server's certificate, not
// from the moment: retrying them only delays the same answer.
bool is_permanent(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// A Content-Length of digits only whose value does not fit curl_off_t; libcurl
// itself takes such a length as "read until the connection closes".
bool overflows_64_bits(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
  value.remove_prefix(std::min(value.size(), value.find_first_not_of('0')));
  constexpr std::string_view kMost = "9223372036854775807";
  return value.size() > kMost.size() || (value.size() == kMost.size() && value > kMost);
}

// Each connection's OpenSSL context holds its own reference to the signs of
// the transfer that opened it, freed with the context. The index is given
// back when the library is unloaded: OpenSSL calls the free function of every
// index on each context it frees, and this one would no longer be mapped.
class TlsSignsIndex {
 public:
  TlsSignsIndex()
      : index_(SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                          delete static_cast<std::shared_ptr<TlsHandshakeSigns>*>(ptr);
                                        })) {}
  ~TlsSignsIndex() {
    if (index_ >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL_CTX, index_);
  }
  TlsSignsIndex(const TlsSignsIndex&) = delete;
  TlsSignsIndex& operator=(const TlsSignsIndex&) = delete;
  int get() const { return index_; }

 private:
  int index_;
};

int tls_signs_index() {
  static const TlsSignsIndex index;
  return index.get();
}

void on_tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
  if (SSL_is_init_finished(ssl)) return;
  auto* signs = static_cast<std::shared_ptr<TlsHandshakeSigns>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tls_signs_index()));
  if (signs == nullptr || !*signs) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HEADER && write_p == 0 && len >= 2) {
    // A record's type (20 change_cipher_spec to 24 heartbeat) and major version (3).
    if (bytes[0] < SSL3_RT_CHANGE_CIPHER_SPEC || bytes[0] > 24 || bytes[1] != SSL3_VERSION_MAJOR) {
      (*signs)->not_tls = true;
    }
  } else if (content_type == SSL3_RT_ALERT && len >= 2 && bytes[0] == SSL3_AL_FATAL) {
    (*signs)->fatal_alert = bytes[1];
  }
}

}  // namespace

CURL* EasyHandles::take() {
  CURL* easy = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      easy = idle_.back();
      idle_.pop_back();
    }
  }
  return easy ? easy : curl_easy_init();
}

void EasyHandles::give(CURL* easy) {
  // Reset at once: the options point into the transfer that is ending.
  curl_easy_reset(easy);
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < most_) {
      try {
        idle_.push_back(easy);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  curl_easy_cleanup(easy);
}

void EasyHandles::clear() {
  std::vector<CURL*> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  for (CURL* easy : idle) curl_easy_cleanup(easy);
}

std::expected<std::unique_ptr<CurlTransfer>, TransportError> CurlTransfer::make(
    HttpRequest request, const ClientSettings& settings, const TlsSettings* tls,
    std::shared_ptr<PagePool> pages, std::shared_ptr<EasyHandles> handles) {
  if (tls && !ascii_istarts_with(request.url, "https://")) {
    return std::unexpected(TransportError{
        ErrorKind::InvalidRequest,
        fmt::format("Refused to send {} {}: with custom root certificates only https endpoints "
                    "are allowed",
                    request.method, request.url),
        true});
  }
  if (const auto* bad = first_unsendable_header(request.headers)) {
    return std::unexpected(TransportError{
        ErrorKind::InvalidRequest,
        fmt::format("Refused to send {} {}: header {} holds a control character", request.method,
                    request.url, bad->first),
        true});
  }

  std::unique_ptr<CurlTransfer> t(new CurlTransfer());
  t->request_ = std::move(request);
  t->response_.body = BodyBuffer(std::move(pages));
  t->max_error_body_ = settings.max_error_body_bytes;
  t->max_header_bytes_ = settings.max_header_bytes;
  t->started_ = std::chrono::steady_clock::now();
  t->easy_ = handles ? handles->take() : curl_easy_init();
  t->handles_ = std::move(handles);
  if (!t->easy_) {
    return std::unexpected(TransportError{ErrorKind::Transport, "curl_easy_init failed"});
  }
  CURL* e = t->easy_;
  const HttpRequest& req = t->request_;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // S3 object names may hold `//`, `/./` and `/../`: the path goes out as built.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its name is still being resolved leaves the
  // resolver thread behind rather than block the transfer thread on it.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kbackend_s3");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, settings.idle_min_bytes_per_second);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // Fewer, larger reads of a large body: each read of the socket costs a
  // system call, a round of the write callback and often an ACK.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (ascii_istarts_with(req.url, "https://")) {
    t->tls_signs_ = std::make_shared<TlsHandshakeSigns>();
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &CurlTransfer::on_tls_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  if (tls) {
    // Exactly the configured roots: no system CA file or folder.
    curl_blob roots{const_cast<char*>(tls->ca_pem.data()), tls->ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The body is owned by the request and outlives the transfer: libcurl
    // reads it where it lies, one slice straight, several through a callback.
    auto parts = req.body.bytes().slices();
    if (parts.size() <= 1) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, parts.empty() ? nullptr : parts.front().data());
    } else {
      t->upload_parts_ = std::move(parts);
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::on_upload);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlTransfer::on_upload_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No header the signature does not expect: curl's own form content type for
  // bodies and the 100-continue round trip are switched off.
  if (req.body && !find_header(req.headers, "Content-Type")) append("Content-Type:");
  append("Expect:");
  t->header_list_ = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return t;
}

CurlTransfer::~CurlTransfer() {
  if (easy_ && handles_) {
    handles_->give(easy_);
  } else if (easy_) {
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(header_list_);
}

std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  std::string_view line(data, size * n);
  t->answer_begun_ = true;
  // Interim answers (100 Continue and the like) count too: a server that
  // sends them without end must meet the bound.
  t->header_bytes_ += line.size();
  if (t->header_bytes_ > t->max_header_bytes_) {
    t->header_too_large_ = true;
    return 0;  // aborts the transfer
  }
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 100 Continue, say) starts a new answer.
      t->response_.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = header_part(line.substr(0, colon));
      const std::string_view value = header_part(line.substr(colon + 1));
      if (ascii_iequals(name, "Content-Length") && overflows_64_bits(value)) {
        t->length_overflows_ = true;
        return 0;  // aborts the transfer
      }
      t->response_.headers.emplace_back(std::string(name), std::string(value));
    }
  } catch (const std::bad_alloc&) {
    t->out_of_memory_ = true;
    return 0;  // aborts the transfer; no exception may cross libcurl's C frames
  }
  return size * n;
}

CURLcode CurlTransfer::on_tls_context(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const int index = tls_signs_index();
  if (index < 0) return CURLE_OK;  // the signs are a refinement: without them the handshake still runs
  delete static_cast<std::shared_ptr<TlsHandshakeSigns>*>(SSL_CTX_get_ex_data(ctx, index));
  auto* held = new (std::nothrow) std::shared_ptr<TlsHandshakeSigns>(t->tls_signs_);
  if (SSL_CTX_set_ex_data(ctx, index, held) != 1) {
    delete held;
    return CURLE_OK;
  }
  SSL_CTX_set_msg_callback(ctx, &on_tls_message);
  return CURLE_OK;
}

bool CurlTransfer::tls_refused(CURLcode code) const {
  if (code != CURLE_SSL_CONNECT_ERROR || !tls_signs_) return false;
  // A server's internal error may pass; any other alert is a disagreement.
  const int alert = tls_signs_->fatal_alert.load();
  return tls_signs_->not_tls.load() || (alert >= 0 && alert != SSL_AD_INTERNAL_ERROR);
}

std::size_t CurlTransfer::on_upload(char* buffer, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  std::size_t room = size * n;
  std::size_t given = 0;
  while (room > 0 && t->upload_part_ < t->upload_parts_.size()) {
    const auto part = t->upload_parts_[t->upload_part_];
    const std::size_t take = std::min(room, part.size() - t->upload_offset_);
    // An empty slice may have no data pointer at all.
    if (take > 0) std::memcpy(buffer + given, part.data() + t->upload_offset_, take);
    given += take;
    room -= take;
    t->upload_offset_ += take;
    if (t->upload_offset_ == part.size()) {
      ++t->upload_part_;
      t->upload_offset_ = 0;
    }
  }
  return given;
}

// libcurl rewinds the body when it sends it again on a fresh connection.
int CurlTransfer::on_upload_seek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::uint64_t>(offset);
  t->upload_part_ = 0;
  t->upload_offset_ = 0;
  while (t->upload_part_ < t->upload_parts_.size() && left >= t->upload_parts_[t->upload_part_].size()) {
    left -= t->upload_parts_[t->upload_part_].size();
    ++t->upload_part_;
  }
  if (t->upload_part_ == t->upload_parts_.size()) return left == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  t->upload_offset_ = static_cast<std::size_t>(left);
  return CURL_SEEKFUNC_OK;
}

std::size_t CurlTransfer::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  // No exception may cross libcurl's C frames.
  try {
    return t->take_body(data, size * n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory_ = true;
    return 0;  // aborts the transfer
  }
}

std::size_t CurlTransfer::take_body(const char* data, std::size_t len) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  auto& body = response_.body;
  if (status >= 300) {
    // Keep the head of an error body and stop there: the status still counts,
    // and an endless error body cannot hold the request open.
    const std::size_t room = max_error_body_ > body.size() ? max_error_body_ - body.size() : 0;
    body.append(bytes, std::min(room, len));
    if (len <= room) return len;
    error_body_cut_ = true;
    return 0;  // aborts the transfer
  }
  if (request_.max_body_bytes && body.size() + len > *request_.max_body_bytes) {
    body_over_limit_ = true;
    return 0;  // aborts the transfer
  }
  make_room(easy_, body, body.size() + len);
  body.append(bytes, len);
  return len;
}

std::uint64_t CurlTransfer::bytes_moved() const {
  curl_off_t up = 0;
  curl_off_t down = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
  return static_cast<std::uint64_t>(std::max<curl_off_t>(0, up)) +
         static_cast<std::uint64_t>(std::max<curl_off_t>(0, down));
}

bool CurlTransfer::past_deadline(std::chrono::steady_clock::time_point now) const {
  if (!request_.deadline) return false;
  auto deadline = *request_.deadline;
  if (request_.deadline_bytes_per_second > 0) {
    // The answer's size is known only once it starts: it earns its own time.
    curl_off_t announced = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::uint64_t answer_bytes =
        std::max<std::uint64_t>(announced > 0 ? static_cast<std::uint64_t>(announced) : 0,
                                response_.body.size());
    // An announcement past the body's bound earns no more time than the bound:
    // the transfer ends there anyway.
    constexpr std::uint64_t kMostMs = 7ull * 24 * 3600 * 1000;
    const std::uint64_t bytes = std::min<std::uint64_t>(
        answer_bytes, request_.max_body_bytes ? std::uint64_t{*request_.max_body_bytes} : 1ull << 50);
    const std::uint64_t rate = request_.deadline_bytes_per_second;
    const std::uint64_t ms = std::min(kMostMs, bytes / rate * 1000 + bytes % rate * 1000 / rate);
    deadline += std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return now > deadline;
}

HttpResult CurlTransfer::finish_past_deadline() {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  TransportError e{ErrorKind::Timeout,
                   fmt::format("No complete answer to {} {} within the request's deadline "
                               "(this attempt ran {:.1f} s)",
                               request_.method, request_.url, static_cast<double>(took.count()) / 1000.0),
                   false};
  e.bytes_moved = bytes_moved();
  e.request_sent = request_sent(easy_);
  return std::unexpected(std::move(e));
}

HttpResult CurlTransfer::finish(CURLcode code) {
  if (header_too_large_) {
    return std::unexpected(TransportError{
        ErrorKind::Transport,
        fmt::format("The answer to {} {} has a header larger than {} bytes", request_.method,
                    request_.url, max_header_bytes_),
        true});
  }
  if (length_overflows_) {
    return std::unexpected(TransportError{
        ErrorKind::Transport,
        fmt::format("The answer to {} {} announces a Content-Length above 2^63 - 1 bytes",
                    request_.method, request_.url),
        true});
  }
  if (out_of_memory_) {
    return std::unexpected(TransportError{
        ErrorKind::Transport,
        fmt::format("Out of memory while reading the answer to {} {}", request_.method, request_.url),
        true});
  }
  if (body_over_limit_) {
    return std::unexpected(TransportError{
        ErrorKind::Transport,
        fmt::format("The answer to {} {} is larger than {} bytes", request_.method, request_.url,
                    *request_.max_body_bytes),
        true});
  }
  if (error_body_cut_) {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
    return std::move(response_);
  }
  if (code == CURLE_OUT_OF_MEMORY) {
    // libcurl reports a header line over its own limit this way, before any
    // callback of ours sees it; a true shortage shows in our callbacks.
    return std::unexpected(TransportError{
        ErrorKind::Transport,
        fmt::format("The answer to {} {} could not be read: a header line is larger than "
                    "libcurl accepts ({})",
                    request_.method, request_.url,
                    error_buffer_[0] ? std::string_view(error_buffer_.data()) : "curl error 27"),
        true});
  }
  if (code != CURLE_OK) {
    std::string_view detail(error_buffer_.data());
    std::string text = detail.empty()
                           ? fmt::format("{} (curl error {})", curl_easy_strerror(code), static_cast<int>(code))
                           : fmt::format("{} (curl error {}: {})", detail, static_cast<int>(code),
                                         curl_easy_strerror(code));
    const bool refused = tls_refused(code);
    if (refused) text += " (the TLS handshake failed on a disagreement, which another attempt meets again)";
    TransportError e{code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Transport,
                     std::move(text), is_permanent(code) || refused};
    // Once the answer has begun, a failed read is an answer cut or garbled:
    // the connection was there.
    e.answer_cut = answer_begun_;
    e.connection_failure = is_connection_failure(code) && !answer_begun_ && !refused;
    e.bytes_moved = bytes_moved();
    e.request_sent = request_sent(easy_);
    return std::unexpected(std::move(e));
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
  return std::move(response_);
}

}  // namespace kb::s3
