/*
 * Sends one HTTP request to a credentials endpoint and turns a transport failure into an error
 * text that starts with the caller's label. The transport is built once with few connections and
 * small headers, while time-out and answer size are set per request from the caller's limits.
 */
#include "src/s3/credentials/endpoint_fetch.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "src/s3/settings.hpp"

namespace kb::s3 {

Result<std::shared_ptr<Transport>> make_endpoint_transport(std::chrono::milliseconds connect_timeout) {
  ClientSettings settings;
  settings.connect_timeout = connect_timeout;
  settings.max_connections = 4;
  settings.max_header_bytes = 16 * 1024;
  settings.idle_timeout = std::chrono::seconds(5);
  return Transport::create(settings, nullptr);
}

asio::awaitable<Result<HttpResponse>> fetch_endpoint(Transport& transport, std::string_view what,
                                                     std::string method, std::string url,
                                                     HttpHeaders headers, std::string body,
                                                     EndpointLimits limits) {
  // The deadline is a fixed point in time, counted from here: with the default limits, one second
  // covers everything the send does.
  HttpRequest request{.method = std::move(method),
                      .url = std::move(url),
                      .headers = std::move(headers),
                      .body = {},
                      .max_body_bytes = limits.max_body_bytes,
                      .deadline = std::chrono::steady_clock::now() + limits.timeout,
                      .deadline_bytes_per_second = 0};
  // An empty body, as a GET passes, leaves the request's body pointer null.
  if (!body.empty()) {
    request.body = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
  }
  HttpResult result = co_await transport.async_send(std::move(request), asio::use_awaitable);
  if (!result) co_return plain_error(fmt::format("{}: {}", what, result.error().message));
  co_return std::move(*result);
}

}  // namespace kb::s3
