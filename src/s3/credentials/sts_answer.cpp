#include "src/s3/credentials/sts_answer.hpp"

#include <pugixml.hpp>

#include "src/s3/credentials/answer_checks.hpp"

namespace kb::s3 {

Result<TimedCredentials> parse_sts_credentials(std::string_view body, std::string_view provider_name) {
  if (body.size() > kMaxStsAnswerBytes) return plain_error("the STS answer is larger than 65536 bytes");
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return plain_error("the STS answer is not XML");
  const pugi::xml_node root = doc.document_element();
  pugi::xml_node credentials;
  for (pugi::xml_node result : root.children()) {
    credentials = result.child("Credentials");
    if (credentials) break;
  }
  if (!credentials) return plain_error("the STS answer holds no Credentials element");
  auto text = [&](const char* name) -> std::optional<std::string_view> {
    pugi::xml_node node = credentials.child(name);
    if (!node) return std::nullopt;
    return std::string_view(node.child_value());
  };
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  auto token = text("SessionToken");
  auto expiration = text("Expiration");
  if (!id || !secret || !token || !expiration) {
    return plain_error("the STS answer lacks AccessKeyId, SecretAccessKey, SessionToken or Expiration");
  }
  return checked_credentials(*id, *secret, token, expiration, provider_name);
}

std::optional<std::string> sts_error_code(std::string_view body) {
  if (body.size() > kMaxStsAnswerBytes) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  // AWS wraps the error in <ErrorResponse>; S3-compatible servers often do not.
  const pugi::xml_node root = doc.document_element();
  const pugi::xml_node error = std::string_view(root.name()) == "Error" ? root : root.child("Error");
  const std::string_view code = error.child_value("Code");
  if (code.empty() || code.size() > 64) return std::nullopt;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.')) return std::nullopt;
  }
  return std::string(code);
}

}  // namespace kb::s3
