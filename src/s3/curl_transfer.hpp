#pragma once
// One request as a libcurl easy handle: options, request headers, and the
// answer collected as it arrives.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <curl/curl.h>

#include "src/s3/http.hpp"
#include "src/s3/settings.hpp"
#include "src/s3/tls_settings.hpp"

namespace kb::s3 {

// Easy handles kept between requests: a reset handle keeps its read buffer
// and caches, so a request does not pay for them again.
class EasyHandles {
 public:
  explicit EasyHandles(std::size_t most) : most_(most) {}
  ~EasyHandles() { clear(); }
  EasyHandles(const EasyHandles&) = delete;
  EasyHandles& operator=(const EasyHandles&) = delete;

  // A handle with every option at its default; nullptr if libcurl has none.
  CURL* take();
  // Keeps a handle no transfer uses any more, reset, or cleans it up past `most`.
  void give(CURL* easy);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  std::size_t most_;
};

// What the TLS handshake of a transfer's new connection showed; shared with
// the connection's OpenSSL context, which may outlive the transfer.
struct TlsHandshakeSigns {
  // The server answered with bytes that are no TLS record: another protocol.
  std::atomic<bool> not_tls{false};
  // A fatal alert sent or received while the handshake ran; -1 when none.
  std::atomic<int> fatal_alert{-1};
};

class CurlTransfer {
 public:
  // Refuses, before anything is sent, what the settings do not allow. A large
  // answer body takes its pages from `pages` and the transfer its easy handle
  // from `handles` when they can.
  static std::expected<std::unique_ptr<CurlTransfer>, TransportError> make(
      HttpRequest request, const ClientSettings& settings, const TlsSettings* tls,
      std::shared_ptr<PagePool> pages = nullptr, std::shared_ptr<EasyHandles> handles = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* easy() const { return easy_; }
  // Whether the request's deadline, moved on by the body's size, has passed.
  bool past_deadline(std::chrono::steady_clock::time_point now) const;
  // The outcome once libcurl reports the transfer done with `code`.
  HttpResult finish(CURLcode code);
  // The outcome of a transfer abandoned at its deadline.
  HttpResult finish_past_deadline();

 private:
  CurlTransfer() = default;
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_upload(char* buffer, std::size_t size, std::size_t n, void* self);
  static int on_upload_seek(void* self, curl_off_t offset, int origin);
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* self);
  // The handshake failed on a disagreement (protocol, version, certificate),
  // not for want of a connection.
  bool tls_refused(CURLcode code) const;
  std::size_t take_body(const char* data, std::size_t len);
  std::uint64_t bytes_moved() const;

  HttpRequest request_;
  std::size_t max_error_body_ = 0;
  std::size_t max_header_bytes_ = 0;
  std::size_t header_bytes_ = 0;
  std::chrono::steady_clock::time_point started_;
  CURL* easy_ = nullptr;
  std::shared_ptr<EasyHandles> handles_;
  curl_slist* header_list_ = nullptr;
  HttpResponse response_;
  // A body of several slices, read by on_upload from this slice and offset.
  std::vector<std::span<const std::uint8_t>> upload_parts_;
  std::size_t upload_part_ = 0;
  std::size_t upload_offset_ = 0;
  bool body_over_limit_ = false;
  bool out_of_memory_ = false;
  bool header_too_large_ = false;
  bool answer_begun_ = false;             // a status line has arrived
  bool length_overflows_ = false;         // a Content-Length above 2^63 - 1
  std::shared_ptr<TlsHandshakeSigns> tls_signs_;  // https only
  bool error_body_cut_ = false;  // an error body reached its bound
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

}  // namespace kb::s3
