/*
 * Sends a form-encoded POST to STS, signed when keys are given, and turns the reply into
 * credentials. The form is encoded first because the signature covers the body's hash; Host and
 * path then come from the URL by way of url_parts. sts_url and default_session_name give callers
 * the address and a session name to pass in.
 */
#include "src/s3/credentials/sts_request.hpp"

#include <chrono>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/s3/credentials/sts_answer.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/sigv4.hpp"
#include "src/s3/uri_encode.hpp"

// g++ 12 sees asio's frame allocator and its sized delete as a mismatch in
// these coroutines' frames (a false positive; the pair is asio's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::s3 {
namespace {

struct UrlParts {
  std::string host_header;  // host[:port]
  std::string path;
};

Result<UrlParts> url_parts(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return plain_error("out of memory");
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  UrlParts out;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    out.host_header = host;
    // Only a port the URL names explicitly goes into Host, as curl sends it.
    if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK) {
      // A port equal to the scheme's default is left out too: an https URL for host h gives "h"
      // with port 443 and "h:8443" with port 8443.
      out.host_header += fmt::format(":{}", port);
    }
    // For a URL without a path, such as those sts_url builds, libcurl returns "/", which is what
    // the signature needs.
    out.path = path;
  }
  // Success and failure both release here; a pointer that was not filled is still null, which
  // curl_free accepts.
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(handle);
  if (!ok) return plain_error("not a URL");
  return out;
}

}  // namespace

std::string default_session_name() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("kbackend-s3-{}", ms.count());
}

std::string sts_url(const Environment& env, const StsTarget& target, std::string_view region_override) {
  if (target.url) return *target.url;
  if (auto from_env = non_empty(env, "AWS_ENDPOINT_URL_STS")) return *from_env;
  std::string region(region_override);
  // The override wins over AWS_REGION, and that over target.region; the global endpoint is left
  // for when all three are empty.
  if (region.empty()) region = non_empty(env, "AWS_REGION").value_or(target.region);
  return region.empty() ? "https://sts.amazonaws.com" : fmt::format("https://sts.{}.amazonaws.com", region);
}

// `transport`, `signer` and the text behind `provider_name` are not copied, so the caller must
// keep them alive until the coroutine finishes.
asio::awaitable<Result<TimedCredentials>> call_sts(Transport& transport, std::string url, StsForm form,
                                                   const Credentials* signer, std::string signing_region,
                                                   std::string_view provider_name, EndpointLimits limits) {
  const std::string action = form.empty() ? std::string() : form.front().second;
  std::string body;
  for (const auto& [name, value] : form) {
    // The body is empty only before the first pair, so the separator falls between pairs:
    // Action=AssumeRole&Version=2011-06-15.
    if (!body.empty()) body += '&';
    body += fmt::format("{}={}", uri_encode(name, true), uri_encode(value, true));
  }
  HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (signer != nullptr) {
    auto parts = url_parts(url);
    if (!parts) co_return plain_error(fmt::format("the STS endpoint {} is not a URL", url));
    headers.emplace_back("Host", parts->host_header);
    // Content-Type and Host are already in the list, and the hash is of the exact bytes sent
    // below: changing the body or these headers after this point would invalidate the signature.
    SigningRequest request{"POST", parts->path, {}, headers, sha256_hex(body)};
    auto signature = sign(request, SigningParams{*signer, signing_region.empty() ? "us-east-1" : signing_region,
                                                 "sts", std::chrono::system_clock::now()});
    headers.insert(headers.end(), signature.begin(), signature.end());
  }
  auto answer = co_await fetch_endpoint(transport, url, "POST", url, std::move(headers), std::move(body), limits);
  KB_CO_TRY(answer);
  // Any status but 200 is a refusal. A 403 with a readable code ends in "HTTP 403 AccessDenied",
  // one without in just "HTTP 403".
  if (answer->status != 200) {
    auto code = sts_error_code(answer->body_text());
    co_return plain_error(fmt::format("{} refused {}: HTTP {}{}", url, action, answer->status,
                                      code ? " " + *code : std::string()));
  }
  auto credentials = parse_sts_credentials(answer->body_text(), provider_name);
  if (!credentials) co_return plain_error(fmt::format("{}: {}", url, credentials.error().to_string()));
  co_return std::move(*credentials);
}

}  // namespace kb::s3
