#include "src/utils/s3_key.hpp"

#include <string_view>

namespace kb::s3 {
namespace {

std::string_view strip_leading_slashes(std::string_view s) {
  const auto first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

}  // namespace

Result<S3Key> S3Key::from_key_expr(std::optional<std::string> prefix, KeyExpr ke) {
  std::string_view rest = ke.as_keyexpr().as_str();
  if (prefix) {
    const bool starts = rest.starts_with(*prefix);
    const bool at_boundary = starts && (rest.size() == prefix->size() || rest[prefix->size()] == '/');
    if (!at_boundary) {
      return KB_FAIL("Received a Sample not starting with path_prefix '{}'", *prefix);
    }
    rest.remove_prefix(prefix->size());
  }
  return S3Key{std::move(prefix), std::string(strip_leading_slashes(rest))};
}

std::string S3Key::into_object_name() && {
  if (prefix) return std::move(key);
  std::string name = "/";
  name += strip_leading_slashes(key);
  return name;
}

Result<KeyExpr> S3Key::into_key_expr() && {
  std::string text;
  if (prefix) {
    text = std::move(*prefix);
    text += '/';
  }
  text += strip_leading_slashes(key);
  return KeyExpr::try_from(std::move(text));
}

}  // namespace kb::s3
