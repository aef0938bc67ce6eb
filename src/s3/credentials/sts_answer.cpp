/*
 * Extracts the few texts needed from an STS reply: the four credential fields of a success, or the
 * code of a refusal. Both functions check the body's size before any XML is read, and both pick
 * results by their position in the list of paths they asked for. call_sts chooses between them by
 * HTTP status.
 */
#include "src/s3/credentials/sts_answer.hpp"

#include "src/s3/credentials/answer_checks.hpp"
#include "src/s3/xml.hpp"

namespace kb::s3 {

Result<TimedCredentials> parse_sts_credentials(std::string_view body, std::string_view provider_name) {
  if (body.size() > kMaxStsAnswerBytes) return plain_error("the STS answer is larger than 65536 bytes");
  // <XResponse><XResult><Credentials>...: the result's name differs by action.
  const std::vector<std::vector<std::string_view>> paths = {{"*", "Credentials", "AccessKeyId"},
                                                            {"*", "Credentials", "SecretAccessKey"},
                                                            {"*", "Credentials", "SessionToken"},
                                                            {"*", "Credentials", "Expiration"}};
  auto read = read_element_texts(body, kMaxStsAnswerBytes, paths);
  if (!read) return plain_error("the STS answer is not XML");
  const auto& t = read->texts;
  // The indexes follow the order of `paths`. All four missing is reported apart from some missing,
  // which points to an incomplete element.
  if (!t[0] && !t[1] && !t[2] && !t[3]) return plain_error("the STS answer holds no Credentials element");
  if (!t[0] || !t[1] || !t[2] || !t[3]) {
    return plain_error("the STS answer lacks AccessKeyId, SecretAccessKey, SessionToken or Expiration");
  }
  const std::optional<std::string_view> token(*t[2]);
  const std::optional<std::string_view> expiration(*t[3]);
  return checked_credentials(*t[0], *t[1], token, expiration, provider_name);
}

std::optional<std::string> sts_error_code(std::string_view body) {
  if (body.size() > kMaxStsAnswerBytes) return std::nullopt;
  // AWS wraps the error in <ErrorResponse>; S3-compatible servers often do not.
  auto read = read_element_texts(body, kMaxStsAnswerBytes, {{"Error", "Code"}, {"Code"}});
  if (!read) return std::nullopt;
  // Paths start below the root element: under <ErrorResponse> the code is at Error/Code (index 0),
  // while under a root <Error> it is at Code (index 1).
  const std::optional<std::string>& found = read->root == "Error" ? read->texts[1] : read->texts[0];
  if (!found) return std::nullopt;
  const std::string_view code = *found;
  if (code.empty() || code.size() > 64) return std::nullopt;
  // The code ends up in an error message, so other characters drop it whole: "AccessDenied"
  // passes, "Access Denied" gives none.
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.')) return std::nullopt;
  }
  return std::string(code);
}

}  // namespace kb::s3
