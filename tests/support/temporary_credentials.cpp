/*
 * Gets temporary credentials for tests and controls where code under test finds them. One path
 * signs a form with the gateway user's keys, posts it with libcurl and parses the STS answer. The
 * other is a fake endpoint whose handler asks the `issue` callback for credentials on each
 * successful request and writes them out as JSON or STS XML. The handler shares two atomics with
 * its owner, a count of handed-out credentials and a failure switch, so a test can steer it while
 * it serves. ScopedAwsEnvironment swaps the process environment around such a test.
 */
#include "tests/support/temporary_credentials.hpp"

#include <cstdlib>

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "src/s3/credentials/sts_answer.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/sigv4.hpp"
#include "src/s3/uri_encode.hpp"

namespace kb::test {
namespace {

// libcurl's write callback, called once per received piece; returning a number other than the
// bytes offered would make curl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The doubled braces are fmt's escape for literal ones. Without a session token the Token field is
// still present, but empty.
std::string credentials_json(const s3::Credentials& c, std::chrono::system_clock::time_point expiration) {
  return fmt::format(
      R"({{"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"{}","SecretAccessKey":"{}","Token":"{}","Expiration":"{}"}})",
      c.access_key_id, c.secret_access_key.expose(), c.session_token ? c.session_token->expose() : "",
      iso8601(expiration));
}

std::string sts_xml(const s3::Credentials& c, std::chrono::system_clock::time_point expiration) {
  return fmt::format(
      "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
      "<AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}</SecretAccessKey><SessionToken>{}</SessionToken>"
      "<Expiration>{}</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>",
      c.access_key_id, c.secret_access_key.expose(), c.session_token ? c.session_token->expose() : "",
      iso8601(expiration));
}

// HOME is in the list because the default AWS config and credentials files lie below it.
constexpr const char* kChainVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_ENDPOINT_URL_STS", "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_CONFIG_FILE", "AWS_PROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT", "HOME", "AWS_REGION"};

}  // namespace

// Cut to whole seconds first, because %T prints a fraction for a finer clock: 14:38:34.9 becomes
// 14:38:34Z.
std::string iso8601(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(t));
}

Result<std::string> gateway_post(const LocalStore& s3, const std::string& service,
                                 const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [name, value] : form) {
    // The separator goes before each pair but the first, as in
    // Action=GetSessionToken&Version=2011-06-15.
    if (!body.empty()) body += '&';
    body += s3::uri_encode(name, true) + "=" + s3::uri_encode(value, true);
  }
  const std::string host = s3.endpoint.substr(s3.endpoint.find("://") + 3);
  const s3::Credentials keys{s3.access_key, s3::SecretString(s3.secret_key), std::nullopt, "test"};
  // The signature covers the body's hash, so the body must not change from here on.
  s3::SigningRequest request{"POST", "/", {}, {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}},
                             s3::sha256_hex(body)};
  auto signature = s3::sign(request, s3::SigningParams{keys, "us-east-1", service, std::chrono::system_clock::now()});
  curl_slist* headers = nullptr;
  // The signed headers have to go out exactly as signed, followed by those that carry the
  // signature. curl_slist_append copies its string, so the temporaries may go.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  for (const auto& [name, value] : signature) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  std::string answer;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, (s3.endpoint + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Makes the request a POST. curl keeps only the pointer, so `body` must live until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  // The first field's value labels the errors, so callers put Action first: "GetSessionToken: HTTP
  // 403: ...".
  const std::string action = form.empty() ? std::string() : form.front().second;
  if (rc != CURLE_OK) return plain_error(fmt::format("{}: {}", action, curl_easy_strerror(rc)));
  if (status != 200) return plain_error(fmt::format("{}: HTTP {}: {}", action, status, answer));
  return answer;
}

Result<s3::Credentials> gateway_session_credentials(const LocalStore& s3) {
  auto answer = gateway_post(s3, "sts", {{"Action", "GetSessionToken"}, {"Version", "2011-06-15"}, {"DurationSeconds", "900"}});
  KB_TRY(answer);
  auto parsed = s3::parse_sts_credentials(*answer, "test");
  KB_TRY(parsed);
  return std::move(parsed->credentials);
}

FakeCredentialsEndpoint::FakeCredentialsEndpoint(EndpointKind kind, std::function<Result<s3::Credentials>()> issue,
                                                 std::chrono::seconds lifetime) {
  // The handler holds its own references to both atomics. They are declared after server_ and so
  // destroyed before it, and these references keep them valid for a request served meanwhile.
  server_.set_handler([kind, issue = std::move(issue), lifetime, fetches = fetches_,
                       failing = failing_status_](const RecordedRequest& r) -> FakeResponse {
    // Below zero hangs, above zero is the HTTP status to answer, and zero serves normally. Checked
    // ahead of the endpoint kind, so the metadata token request fails too.
    if (int status = failing->load(); status < 0) return FakeResponse{.fault = Fault::NeverAnswer};
    else if (status > 0) return FakeResponse{.status = status, .body = "unavailable"};
    const std::string credentials_path = fmt::format("/latest/meta-data/iam/security-credentials/{}", kRole);
    auto hand_out = [&](bool xml) -> FakeResponse {
      auto credentials = issue();
      if (!credentials) return FakeResponse{.status = 500, .body = credentials.error().to_string()};
      // Counted only once `issue` has succeeded; a failed issue answers 500 and leaves the count
      // alone. The expiration is computed from `lifetime`, whatever validity the issued
      // credentials have themselves.
      fetches->fetch_add(1);
      const auto expiration = std::chrono::system_clock::now() + lifetime;
      return FakeResponse{.body = xml ? sts_xml(*credentials, expiration) : credentials_json(*credentials, expiration)};
    };
    switch (kind) {
      case EndpointKind::InstanceMetadata:
        // The IMDSv2 order: a PUT obtains the session token, a GET of the folder names the role,
        // and a GET below that name gives the credentials. Both GETs must carry the token or they
        // end in 401.
        if (r.method == "PUT" && r.path == "/latest/api/token") {
          if (!r.header("X-aws-ec2-metadata-token-ttl-seconds")) return FakeResponse{.status = 400};
          return FakeResponse{.body = "kb-imds-session"};
        }
        if (r.header("X-aws-ec2-metadata-token") != "kb-imds-session") return FakeResponse{.status = 401};
        if (r.path == "/latest/meta-data/iam/security-credentials/") return FakeResponse{.body = kRole};
        if (r.path == credentials_path) return hand_out(false);
        return FakeResponse{.status = 404};
      case EndpointKind::Container:
        if (r.path != kContainerPath) return FakeResponse{.status = 404};
        if (r.header("Authorization") != kAuthorization) return FakeResponse{.status = 403};
        return hand_out(false);
      case EndpointKind::WebIdentitySts:
        // Looks for the action and the presence of a token field; the token's value is not
        // compared.
        if (r.method != "POST" || r.body.find("Action=AssumeRoleWithWebIdentity") == std::string::npos ||
            r.body.find("WebIdentityToken=") == std::string::npos) {
          return FakeResponse{.status = 400, .body = "<ErrorResponse><Error><Code>InvalidParameterValue</Code></Error></ErrorResponse>"};
        }
        return hand_out(true);
    }
    // Each case above returns, so this only answers for a value outside the enum.
    return FakeResponse{.status = 500};
  });
}

void FakeCredentialsEndpoint::hang() { failing_status_->store(-1); }
// A status of 0 brings normal service back, also after hang().
void FakeCredentialsEndpoint::fail_with(int status) { failing_status_->store(status); }

ScopedAwsEnvironment::ScopedAwsEnvironment(std::map<std::string, std::string> values) {
  for (const char* name : kChainVariables) {
    const char* old = std::getenv(name);
    // Copied before unsetenv, which may invalidate the pointer getenv gave. nullopt records a
    // variable that was not set, as distinct from an empty one.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  for (const auto& [name, value] : values) {
    // Variables of the chain were saved and cleared above; saving one again here would record it
    // as unset and lose the host's value.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// The environment belongs to the whole process, so nested scopes must end in reverse order of
// their creation.
ScopedAwsEnvironment::~ScopedAwsEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace kb::test
