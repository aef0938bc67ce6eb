/*
 * Builds the Signature Version 4 headers for a request. The request is reduced to a canonical
 * text, whose hash goes with the date and scope into the string to sign, and a key derived from
 * the secret signs that. The server repeats the same steps on what it receives, so a difference in
 * order, blanks or encoding makes the signatures disagree. The functions share no state, and sign
 * runs them in sequence.
 */
#include "src/s3/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "src/s3/ascii.hpp"
#include "src/s3/uri_encode.hpp"

namespace kb::s3 {
namespace {

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// The value as the server canonicalises what it received: blanks at both
// ends dropped, and each inner run of blanks made one, its first, so a lone
// tab stays a tab (it is sent as it is); a folded line (a run that starts
// with a line break) becomes one space.
std::string trim_all(std::string_view v) {
  v = trim(v);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!is_blank(c)) {
      out.push_back(c);
      continue;
    }
    // The run's first blank decides what stands for it, and the loop below skips the rest: two
    // spaces and a tab become one space.
    out.push_back(c == '\t' ? '\t' : ' ');
    while (i + 1 < v.size() && is_blank(v[i + 1])) ++i;
  }
  return out;
}

std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so concurrent signers do not share a static buffer as
  // with gmtime.
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point t) {
  const std::tm tm = utc(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string amz_day(std::chrono::system_clock::time_point t) { return amz_date(t).substr(0, 8); }

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(uri_encode(name, true), uri_encode(value, true));
  }
  // Sorting must follow encoding, which changes the order: a raw { sorts after a, but its encoded
  // form %7B sorts before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    // The equals sign is written even for an empty value, so a bare name becomes "name=".
    out.push_back('=');
    out += value;
  }
  return out;
}

CanonicalHeaders canonical_headers(const HttpHeaders& headers) {
  HttpHeaders lowered;
  lowered.reserve(headers.size());
  for (const auto& [name, value] : headers) lowered.emplace_back(ascii_lower(name), trim_all(value));
  // Stable: repeated headers keep their order when their values are joined.
  std::stable_sort(lowered.begin(), lowered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  // Each pass takes one group of equal names. X-B: 1, x-a: 2 and X-b: 3 give the lines x-a:2 and
  // x-b:1,3, and the signed list x-a;x-b.
  for (std::size_t i = 0; i < lowered.size();) {
    const std::string& name = lowered[i].first;
    std::string joined = lowered[i].second;
    std::size_t j = i + 1;
    for (; j < lowered.size() && lowered[j].first == name; ++j) {
      joined.push_back(',');
      joined += lowered[j].second;
    }
    out.block += fmt::format("{}:{}\n", name, joined);
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += name;
    i = j;
  }
  return out;
}

std::string canonical_request(const SigningRequest& req) {
  const CanonicalHeaders h = canonical_headers(req.headers);
  // The header block already ends in a line break, so the one after it leaves an empty line that
  // the format requires.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.canonical_uri,
                     canonical_query(req.query), h.block, h.signed_headers, req.payload_hash);
}

std::string credential_scope(std::string_view day, std::string_view region,
                             std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", day, region, service);
}

std::string string_to_sign(std::string_view date, std::string_view scope,
                           std::string_view canonical) {
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, sha256_hex(canonical));
}

Sha256 signing_key(std::string_view secret, std::string_view day, std::string_view region,
                   std::string_view service) {
  const std::string k_secret = fmt::format("AWS4{}", secret);
  // Each step's output keys the next, so the order of day, region and service matters. The result
  // depends on nothing in the request itself and can serve all requests of the same secret, day,
  // region and service.
  const Sha256 k_date = hmac_sha256(std::string_view(k_secret), day);
  const Sha256 k_region = hmac_sha256(k_date, region);
  const Sha256 k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

std::string signature(const Sha256& key, std::string_view sts) {
  return hex_lower(hmac_sha256(key, sts));
}

HttpHeaders sign(const SigningRequest& req, const SigningParams& params) {
  const std::string date = amz_date(params.now);
  // The day is cut from the same timestamp, so the scope and x-amz-date cannot fall on different
  // sides of midnight.
  const std::string day = date.substr(0, 8);

  HttpHeaders added;
  added.emplace_back("x-amz-date", date);
  if (params.add_content_sha256_header) added.emplace_back("x-amz-content-sha256", req.payload_hash);
  if (params.credentials.session_token) {
    added.emplace_back("x-amz-security-token", params.credentials.session_token->expose());
  }

  SigningRequest full = req;
  // The added headers join the copy before signing so that the signature covers them; the caller's
  // request stays unchanged and the caller must send the returned headers with it.
  full.headers.insert(full.headers.end(), added.begin(), added.end());
  const std::string canonical = canonical_request(full);
  const std::string scope = credential_scope(day, params.region, params.service);
  const std::string sts = string_to_sign(date, scope, canonical);
  // A supplied key must belong to the day of params.now and to this secret, region and service,
  // since it is used without a check.
  const Sha256 key = params.day_key != nullptr ? *params.day_key
                                                : signing_key(params.credentials.secret_access_key.expose(),
                                                              day, params.region, params.service);

  // Authorization is added last and only to the returned list, as it carries the signature and
  // cannot be part of what is signed.
  added.emplace_back("Authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                 params.credentials.access_key_id, scope,
                                 canonical_headers(full.headers).signed_headers,
                                 signature(key, sts)));
  return added;
}

}  // namespace kb::s3
