#pragma once
// The error value of every S3 operation.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/http_headers.hpp"

namespace kb::s3 {

enum class ErrorKind {
  Service,         // the server answered with an error
  Transport,       // no answer: connect, reset, TLS, cut body
  Timeout,         // no answer in time
  InvalidRequest,  // refused before sending
};

std::string_view to_string(ErrorKind kind);

// A server's text as an error shows it: whole up to `shown` bytes, else cut
// at a character's start and marked with "...". Enough to act on; a server
// cannot make an error line of megabytes.
inline constexpr std::size_t kShownServerText = 512;
std::string cut_server_text(std::string_view text, std::size_t shown = kShownServerText);

struct RawResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  // Status line, headers and body for diagnostics. Headers that can carry a
  // credential are masked.
  std::string render() const;
  // The same on one line, for an error text: line breaks and tabs become a
  // blank, other control bytes \xNN and a backslash \\; at most `limit`
  // bytes, then the full size.
  std::string render_line(std::size_t limit = kRenderedLineLimit) const;
  static constexpr std::size_t kRenderedLineLimit = 2048;
};

struct OperationError {
  std::string operation;  // "PutObject"
  std::string bucket;
  std::string key;  // empty for bucket operations
  ErrorKind kind = ErrorKind::Service;
  long http_status = 0;  // 0 when no answer
  std::string code;      // S3 error code, or empty
  std::string message;   // server message or transport text
  std::string request_id;
  // A failure without answer whose cause another attempt meets again.
  bool permanent = false;
  // The connection was refused, reset or unreachable: a wait may mend it.
  bool connection_failure = false;
  // The answer had begun when the transfer failed: cut short or garbled.
  bool answer_cut = false;
  int attempts = 1;  // attempts made before this error was final
  std::shared_ptr<const RawResponse> raw;  // the answer, when there was one

  // One line: `PutObject s3://b/k failed: HTTP 503 SlowDown: Please reduce your request rate.`
  std::string display() const;
  // display() plus the request id, the attempts and the rendered raw response.
  std::string debug() const;
};

}  // namespace kb::s3
