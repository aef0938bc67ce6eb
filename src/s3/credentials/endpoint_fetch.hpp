#pragma once
// A bounded request to a credentials endpoint (instance metadata, container
// endpoint, STS): a time-out of its own, a small answer bound, no retries
// beyond the source's. Runs on the transport's thread, never blocking the
// caller's.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/http.hpp"
#include "src/s3/transport.hpp"

namespace kb::s3 {

struct EndpointLimits {
  // Instance metadata answers within milliseconds; a host outside the
  // cloud must not be held up longer than about a second per step.
  std::chrono::milliseconds timeout{1'000};
  // Every credentials answer is a few KiB.
  std::size_t max_body_bytes = 64 * 1024;
};

// One transport for the credential endpoints of one storage.
Result<std::shared_ptr<Transport>> make_endpoint_transport(std::chrono::milliseconds connect_timeout);

// The answer, whatever its status; an error without one. The error's text
// names `what` and holds neither the request's headers nor its body.
asio::awaitable<Result<HttpResponse>> fetch_endpoint(Transport& transport, std::string_view what,
                                                     std::string method, std::string url,
                                                     HttpHeaders headers, std::string body,
                                                     EndpointLimits limits);

}  // namespace kb::s3
