#pragma once
// Signature Version 4 for S3, as pure functions: the clock is an argument.
//
// CanonicalRequest =
//   Method '\n' CanonicalURI '\n' CanonicalQuery '\n'
//   CanonicalHeaders '\n' SignedHeaders '\n' PayloadHash
// CanonicalHeaders = for each header name (lowercase, sorted):
//   name ':' trimmed values joined by ',' '\n'
// StringToSign =
//   "AWS4-HMAC-SHA256" '\n' AmzDate '\n' Scope '\n' hex(SHA256(CanonicalRequest))
// Scope = Date '/' Region '/' Service '/' "aws4_request"
// SigningKey = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, Date), Region), Service), "aws4_request")
//
// S3 differs from other services: the path is neither normalised nor encoded
// a second time; the canonical URI is the path exactly as sent.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/credentials.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/http_headers.hpp"

namespace kb::s3 {

inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningRequest {
  std::string method;
  std::string canonical_uri;  // already encoded, exactly as sent
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  HttpHeaders headers;                                     // name, value as sent (host included)
  std::string payload_hash;
};

struct SigningParams {
  const Credentials& credentials;
  std::string_view region;
  std::string_view service;  // "s3"
  std::chrono::system_clock::time_point now;
  bool add_content_sha256_header = true;
  // signing_key() of this day, region and service, when the caller keeps it.
  const Sha256* day_key = nullptr;
};

// "20150830T123600Z" and "20150830" of a time point (UTC).
std::string amz_date(std::chrono::system_clock::time_point t);
std::string amz_day(std::chrono::system_clock::time_point t);

// Names and values encoded, sorted by name then value, `name=value` joined by `&`.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

struct CanonicalHeaders {
  std::string block;           // "name:value\n" per header
  std::string signed_headers;  // "a;b;c"
};
CanonicalHeaders canonical_headers(const HttpHeaders& headers);

// `headers` must already hold every header to sign (x-amz-date etc.).
std::string canonical_request(const SigningRequest& req);
std::string credential_scope(std::string_view day, std::string_view region,
                             std::string_view service);
std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);
Sha256 signing_key(std::string_view secret, std::string_view day, std::string_view region,
                   std::string_view service);
std::string signature(const Sha256& signing_key, std::string_view string_to_sign);

// The headers to add to the request: x-amz-date, x-amz-content-sha256 (when
// asked for), x-amz-security-token (when there is a token), Authorization.
HttpHeaders sign(const SigningRequest& req, const SigningParams& params);

}  // namespace kb::s3
