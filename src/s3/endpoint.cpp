#include "src/s3/endpoint.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "src/s3/ascii.hpp"
#include "src/s3/sigv4.hpp"
#include "src/s3/uri_encode.hpp"

namespace kb::s3 {
namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

auto invalid(CURLUcode rc) { return KB_FAIL("Invalid endpoint: {}", curl_url_strerror(rc)); }

// A bucket goes in the host name only when it is a plain DNS label; dotted
// names would not match the wildcard certificate.
bool fits_host_name(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.back() == '-') return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<Endpoint> resolve_endpoint(const std::optional<std::string>& url, std::string_view region) {
  const std::string signing_region(region.empty() ? kDefaultRegion : region);
  if (!url) {
    return Endpoint{"https", fmt::format("s3.{}.amazonaws.com", signing_region), std::nullopt, "",
                    false, signing_region};
  }

  UrlHandle u(curl_url());
  if (!u) return invalid(CURLUE_OUT_OF_MEMORY);
  // User info in an endpoint would be a credential outside the credentials.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url->c_str(), CURLU_DISALLOW_USER);
      rc != CURLUE_OK) {
    return invalid(rc);
  }
  Endpoint ep;
  ep.scheme = get_part(u.get(), CURLUPART_SCHEME).value_or("");
  if (ep.scheme != "https" && ep.scheme != "http") return invalid(CURLUE_UNSUPPORTED_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return invalid(CURLUE_NO_HOST);
  // Host names are case-insensitive; one spelling keeps Host and signature in step.
  ep.host = ascii_lower(*host);
  if (auto port = get_part(u.get(), CURLUPART_PORT)) {
    int n = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (ec != std::errc{} || p != port->data() + port->size()) return invalid(CURLUE_BAD_PORT_NUMBER);
    ep.port = n;
  }
  ep.base_path = get_part(u.get(), CURLUPART_PATH).value_or("");
  while (!ep.base_path.empty() && ep.base_path.back() == '/') ep.base_path.pop_back();
  ep.path_style = true;
  ep.signing_region = signing_region;
  return ep;
}

Target object_target(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                     const std::vector<std::pair<std::string, std::string>>& query) {
  const bool in_host = !endpoint.path_style && fits_host_name(bucket);
  Target t;
  std::string host = in_host ? fmt::format("{}.{}", bucket, endpoint.host) : endpoint.host;
  t.host_header = endpoint.port ? fmt::format("{}:{}", host, *endpoint.port) : host;

  t.canonical_uri = endpoint.base_path;
  if (!in_host) t.canonical_uri += "/" + uri_encode(bucket, true);
  if (!key.empty() || in_host) t.canonical_uri += "/" + encode_object_path(key);

  // The query goes on the wire in its canonical form, so what is signed is what is sent.
  const std::string q = canonical_query(query);
  t.url = fmt::format("{}://{}{}{}{}", endpoint.scheme, t.host_header, t.canonical_uri,
                      q.empty() ? "" : "?", q);
  return t;
}

}  // namespace kb::s3
