#pragma once
// Where requests go: a configured endpoint URL (path-style) or the region's
// own endpoint (virtual-hosted).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/zresult.hpp"

namespace kb::s3 {

struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // as it goes in a URL (an IPv6 address keeps its brackets)
  std::optional<int> port;
  std::string base_path;  // "" or "/prefix" (no trailing `/`)
  bool path_style = true;
  std::string signing_region;
};

// With `url`: that endpoint, path-style; "Invalid endpoint: <parser text>" when
// it does not parse. Without: https://s3.<region>.amazonaws.com, virtual-hosted
// (us-east-1 when `region` is empty). The signing region is `region`, or
// us-east-1 when it is empty.
Result<Endpoint> resolve_endpoint(const std::optional<std::string>& url, std::string_view region);

struct Target {
  std::string url;            // full URL with the encoded query
  std::string canonical_uri;  // the path exactly as in `url`
  std::string host_header;    // host[:port], as the Host header carries it
};

// The request target of a bucket (`key` empty) or of one object. `query` holds
// raw names and values; a name with an empty value is written `name=`.
Target object_target(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                     const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace kb::s3
