#pragma once
// The <Credentials> element that STS's AssumeRole, AssumeRoleWithWebIdentity
// and GetSessionToken answers share, read from an untrusted body.

#include <optional>
#include <string>
#include <string_view>

#include "model/zresult.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

// Bodies of STS answers are a few KiB.
inline constexpr std::size_t kMaxStsAnswerBytes = 64 * 1024;

// The first <Credentials> under the root's result element: AccessKeyId,
// SecretAccessKey, SessionToken and Expiration, all required.
Result<TimedCredentials> parse_sts_credentials(std::string_view body, std::string_view provider_name);

// The Code of an STS error answer (<ErrorResponse><Error><Code>, or a bare
// <Error><Code>), when it is
// a short name of letters and digits; none otherwise.
std::optional<std::string> sts_error_code(std::string_view body);

}  // namespace kb::s3
