#pragma once
// One HTTP exchange as the transport sees it: a request in, an answer or a
// failure without answer out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/zslice.hpp"
#include "src/s3/body_buffer.hpp"
#include "src/s3/error.hpp"
#include "src/s3/http_headers.hpp"

namespace kb::s3 {

// A request's bytes: the caller's shared slices, sent from where they lie, so
// neither a put nor its retries copy them.
class SharedBody {
 public:
  SharedBody() = default;  // no body
  // A byte vector is a body of one slice; a null one is no body.
  SharedBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes);  // NOLINT: implicit on purpose
  SharedBody(ZBuf bytes) : bytes_(std::move(bytes)), present_(true) {}  // NOLINT: implicit on purpose

  explicit operator bool() const noexcept { return present_; }
  std::size_t size() const noexcept { return bytes_.len(); }
  const ZBuf& bytes() const noexcept { return bytes_; }

 private:
  ZBuf bytes_;
  bool present_ = false;
};

struct HttpRequest {
  std::string method;
  std::string url;  // sent exactly as given: no path normalisation
  HttpHeaders headers;
  SharedBody body;  // shared so a retry sends the same bytes again
  // Largest success body accepted (XML answers); none for object bodies.
  std::optional<std::size_t> max_body_bytes;
  // When the transfer is abandoned as timed out; none when absent. An answer
  // body moves it later by its size at `deadline_bytes_per_second`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t deadline_bytes_per_second = 0;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  BodyBuffer body;

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// No usable answer: kind Transport, Timeout, or InvalidRequest when the
// request was refused before anything was sent.
struct TransportError {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;
  // The cause lies in the settings, a certificate or a bound of ours, not in
  // the moment: another attempt would fail the same way.
  bool permanent = false;
  bool connection_failure = false;  // refused, reset or unreachable, not a bad answer
  // The server's answer had begun when the transfer failed: the answer was
  // cut or garbled, which a wait does not mend.
  bool answer_cut = false;
  std::uint64_t bytes_moved = 0;    // body bytes sent and received before it failed
  bool request_sent = false;        // the request went out, so the store may have acted on it
};

using HttpResult = std::expected<HttpResponse, TransportError>;

}  // namespace kb::s3
