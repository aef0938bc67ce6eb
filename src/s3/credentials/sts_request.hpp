#pragma once
// One request to STS (AssumeRole, AssumeRoleWithWebIdentity): where it goes,
// the form it sends, signed with the caller's keys when it has some, and the
// credentials of its answer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/credentials/endpoint_fetch.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

struct StsTarget {
  std::optional<std::string> url;  // the `sts_url` property
  std::string region;              // the volume's
};

// `target.url`, else AWS_ENDPOINT_URL_STS, else the regional endpoint of
// AWS_REGION (else the volume's region), else the global one.
std::string sts_url(const Environment& env, const StsTarget& target, std::string_view region_override = {});

// "kbackend-s3-" and the time in milliseconds: distinct per renewal.
std::string default_session_name();

using StsForm = std::vector<std::pair<std::string, std::string>>;

// POSTs `form` (Action first) and reads the answer's credentials. Signed
// for service "sts" in `signing_region` when `signer` is given. Errors name
// the URL and the action, and of a refusal only its status and code (its
// message may quote what was sent).
asio::awaitable<Result<TimedCredentials>> call_sts(Transport& transport, std::string url, StsForm form,
                                                   const Credentials* signer, std::string signing_region,
                                                   std::string_view provider_name, EndpointLimits limits = {});

}  // namespace kb::s3
