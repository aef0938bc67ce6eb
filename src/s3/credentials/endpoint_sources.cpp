/*
 * Gets temporary credentials over HTTP in three ways: from a container endpoint, from instance
 * metadata, or by trading a token file at STS. Each fetch reads its settings from the environment
 * copy held by the source, fails early when they are not set, and keeps nothing between calls. The
 * first two parse the same JSON answer and pass its fields through checked_credentials; the third
 * hands its form to call_sts. Tokens and role names are checked before they enter a header or a
 * URL.
 */
#include "src/s3/credentials/endpoint_sources.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/s3/ascii.hpp"
#include "src/s3/credentials/answer_checks.hpp"
#include "src/s3/credentials/sts_request.hpp"

// g++ 12 sees asio's frame allocator and its sized delete as a mismatch in
// these coroutines' frames (a false positive; the pair is asio's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kb::s3 {
namespace {

// A token file holds one JWT or bearer token: a few KiB.
constexpr std::size_t kMaxTokenFileBytes = 16 * 1024;

// Asks for one byte more than the limit, so an oversized file shows without being read whole:
// 16384 bytes pass, 16385 fail. The size is checked before trimming, so surrounding blanks count
// towards it. Trimming drops the newline that often ends such a file and that a header could not
// carry.
Result<std::string> read_token_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return KB_FAIL("{} {} cannot be read", what, path);
  std::string text(kMaxTokenFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxTokenFileBytes) return KB_FAIL("{} {} is larger than {} bytes", what, path, kMaxTokenFileBytes);
  text = std::string(trim(text));
  if (text.empty()) return KB_FAIL("{} {} is empty", what, path);
  return text;
}

// A CR or LF in a header value would end the line and let the rest pass as further headers. Tabs
// and DEL are refused as well.
bool header_safe(std::string_view text) {
  for (char c : text) {
    if (c < ' ' || c == 127) return false;
  }
  return true;
}

// The JSON both the container endpoint and instance metadata give.
Result<TimedCredentials> parse_json_credentials(std::string_view body, std::string_view provider) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return plain_error("the answer is not a JSON object");
  // A field of another type counts as missing. The views point into doc's strings, so they must
  // not outlive doc.
  auto text = [&](const char* key) -> std::optional<std::string_view> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  // An answer without a Code goes on to the key checks; only a Code that is present and differs
  // ends here.
  if (auto code = text("Code"); code && *code != "Success") {
    return plain_error("the answer's Code is not Success");
  }
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || !secret) return plain_error("the answer lacks AccessKeyId or SecretAccessKey as strings");
  return checked_credentials(*id, *secret, text("Token"), text("Expiration"), provider);
}

// Leaves the splitting to curl's URL parser, so a user name or port around the host is not
// mistaken for it. An IPv6 host keeps its brackets, which is why container_uri_allowed compares
// with "[::1]".
Result<std::string> url_host(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return plain_error("out of memory");
  char* host = nullptr;
  std::string out;
  const bool ok = curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
                  curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  // Copied before curl_free releases the buffer. When parsing failed, host is still null, which
  // curl_free accepts.
  if (ok) out = host;
  curl_free(host);
  curl_url_cleanup(handle);
  if (!ok) return plain_error("not a URL");
  return out;
}

}  // namespace

bool container_uri_allowed(std::string_view url) {
  if (ascii_istarts_with(url, "https://")) return true;
  if (!ascii_istarts_with(url, "http://")) return false;
  auto host = url_host(url);
  if (!host) return false;
  const std::string h = ascii_lower(*host);
  // The prefix alone would let a DNS name through: 127.0.0.1.example starts with "127." but has
  // four dots and letters, so it fails both other tests.
  const bool ipv4_loopback = h.starts_with("127.") && std::ranges::count(h, '.') == 3 &&
                             h.find_first_not_of("0123456789.") == std::string::npos;
  return h == "localhost" || ipv4_loopback || h == "[::1]" || h == "169.254.170.2" ||
         h == "169.254.170.23" || h == "[fd00:ec2::23]";
}

// The relative URI wins when both are set; the full one is then not even looked at. The answer
// must be a 200 with valid JSON credentials, and errors from there on carry the URL.
asio::awaitable<Result<TimedCredentials>> ContainerSource::fetch() {
  std::string url;
  if (auto relative = non_empty(env_, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // Without the leading slash the value would run on from the address and could change the host
    // itself.
    if (!relative->starts_with('/')) co_return plain_error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI does not start with '/'");
    url = "http://169.254.170.2" + *relative;
  } else if (auto full = non_empty(env_, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!container_uri_allowed(*full)) {
      co_return plain_error(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI is neither https nor a loopback or container link-local address");
    }
    url = *full;
  } else {
    co_return plain_error("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI are not set");
  }
  HttpHeaders headers;
  std::optional<std::string> token;
  // Read on each fetch, so a renewal picks up a token replaced in the file. The file wins over the
  // plain variable, and a file that cannot be read ends the fetch instead of falling back to it.
  if (auto file = non_empty(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = read_token_file(*file, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    KB_CO_TRY(text);
    token = std::move(*text);
  } else {
    token = non_empty(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    // Covers both origins; the value of the plain variable has not been trimmed, so a trailing
    // newline there is refused.
    if (!header_safe(*token)) co_return plain_error("the container authorization token holds a control character");
    headers.emplace_back("Authorization", std::move(*token));
  }
  headers.emplace_back("Accept", "application/json");
  auto answer = co_await fetch_endpoint(*transport_, url, "GET", url, std::move(headers), std::string(), limits_);
  KB_CO_TRY(answer);
  if (answer->status != 200) co_return plain_error(fmt::format("{} answered HTTP {}", url, answer->status));
  auto credentials = parse_json_credentials(answer->body_text(), name());
  if (!credentials) co_return plain_error(fmt::format("{}: {}", url, credentials.error().to_string()));
  co_return std::move(*credentials);
}

// Three requests in a row, each needing the answer of the one before: session token, role name,
// credentials. The first failure ends the fetch. Each request has its own time-out, so with the
// default limits the whole takes about three seconds at worst.
asio::awaitable<Result<TimedCredentials>> InstanceMetadataSource::fetch() {
  // Only "true" in any letter case turns the source off; a value such as "1" does not.
  if (auto disabled = non_empty(env_, "AWS_EC2_METADATA_DISABLED"); disabled && ascii_iequals(*disabled, "true")) {
    co_return plain_error("AWS_EC2_METADATA_DISABLED is true");
  }
  std::string base = non_empty(env_, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (base.ends_with('/')) base.pop_back();

  HttpHeaders ttl;
  // Asks for a lifetime of 21600 seconds, six hours, though the token is used for just the two
  // requests below and each fetch gets a new one.
  ttl.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto session = co_await fetch_endpoint(*transport_, base, "PUT", base + "/latest/api/token", std::move(ttl),
                                         std::string(), limits_);
  KB_CO_TRY(session);
  if (session->status != 200) co_return plain_error(fmt::format("{} gave no session token: HTTP {}", base, session->status));
  const std::string session_token(trim(session->body_text()));
  // The token goes into a header of both later requests, hence the bound and the control character
  // check.
  if (session_token.empty() || session_token.size() > 4096 || !header_safe(session_token)) {
    co_return plain_error(fmt::format("{} gave a session token that is empty, too long or holds a control character", base));
  }
  HttpHeaders with_token;
  with_token.emplace_back("X-aws-ec2-metadata-token", session_token);
  const std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";

  // Passes a copy of the headers, since the credentials request needs them again.
  auto roles = co_await fetch_endpoint(*transport_, base, "GET", roles_url, with_token, std::string(), limits_);
  KB_CO_TRY(roles);
  if (roles->status == 404) co_return plain_error(fmt::format("{}: the instance has no IAM role", base));
  if (roles->status != 200) co_return plain_error(fmt::format("{} gave no role: HTTP {}", base, roles->status));
  std::string_view role = roles->body_text();
  // Takes the first line when several are listed: "app\nother" gives "app". Without a newline,
  // find gives npos and substr keeps the whole text.
  role = trim(role.substr(0, role.find('\n')));
  // The name is appended to the URL, so this set leaves out '/', '?', '#', '%' and blanks, which
  // could lead the request to another path.
  const bool role_ok = !role.empty() && role.size() <= 128 &&
                       role.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+=,.@_-") ==
                           std::string_view::npos;
  if (!role_ok) co_return plain_error(fmt::format("{} gave a role name that is not an IAM role name", base));

  auto answer = co_await fetch_endpoint(*transport_, base, "GET", roles_url + std::string(role), with_token, std::string(),
                                       limits_);
  KB_CO_TRY(answer);
  if (answer->status != 200) co_return plain_error(fmt::format("{} gave no credentials for role {}: HTTP {}", base, role, answer->status));
  auto credentials = parse_json_credentials(answer->body_text(), name());
  if (!credentials) co_return plain_error(fmt::format("{}: {}", base, credentials.error().to_string()));
  co_return std::move(*credentials);
}

// Needs both the token file and the role, else it fails without a request. The file is read anew
// on each fetch, so a renewal sends the token that is current then.
asio::awaitable<Result<TimedCredentials>> WebIdentitySource::fetch() {
  auto token_file = non_empty(env_, "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role_arn = non_empty(env_, "AWS_ROLE_ARN");
  if (!token_file || !role_arn) co_return plain_error("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are not both set");
  auto token = read_token_file(*token_file, "AWS_WEB_IDENTITY_TOKEN_FILE");
  KB_CO_TRY(token);
  const std::string session_name = non_empty(env_, "AWS_ROLE_SESSION_NAME").value_or(default_session_name());
  // Unsigned: the token itself is the proof.
  StsForm form{{"Action", "AssumeRoleWithWebIdentity"},
               {"Version", "2011-06-15"},
               {"RoleArn", *role_arn},
               {"RoleSessionName", session_name},
               {"WebIdentityToken", std::move(*token)}};
  std::string url = sts_url(env_, StsTarget{sts_url_, region_});
  co_return co_await call_sts(*transport_, std::move(url), std::move(form), nullptr, std::string(), name(), limits_);
}

}  // namespace kb::s3
