#include "src/utils/s3_key.hpp"

#include <algorithm>
#include <string_view>

namespace kb::s3 {
namespace {

std::string_view strip_leading_slashes(std::string_view s) {
  const auto first = s.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// The bytes that begin every key `query` names. A `**` may match no chunk at
// all, so the '/' in front of it is not part of that head (a/** names a).
std::string_view literal_head(std::string_view query) {
  const auto wild = query.find_first_of("*$");
  if (wild == std::string_view::npos) return query;
  std::string_view head = query.substr(0, wild);
  if (query.substr(wild).starts_with("**") && head.ends_with('/')) head.remove_suffix(1);
  return head;
}

}  // namespace

std::vector<std::string> listing_prefixes(const std::optional<std::string>& path_prefix,
                                          keyexpr query) {
  const std::string_view head = literal_head(query.as_str());
  // What every matching name holds after its leading '/': into_key_expr puts
  // the prefix and one '/' in front of it.
  std::string_view rest = head;
  // A prefix with wildcards makes every name's key wild, and those match
  // from anywhere: only the whole bucket is sure to hold every match.
  if (path_prefix && path_prefix->find_first_of("*$") != std::string::npos) return {std::string()};
  if (path_prefix) {
    const std::string key_head = *path_prefix + "/";
    if (head.size() >= key_head.size()) {
      if (!head.starts_with(key_head)) return {};
      rest = head.substr(key_head.size());
    } else {
      if (!std::string_view(key_head).starts_with(head)) return {};
      rest = {};
    }
  }
  if (rest.empty()) return {std::string()};
  // Names without a leading '/', with exactly one, and with two or more
  // (rare, so listed whole and left to the filter). The storage writes the
  // second form without a path prefix and the first with one: listed first.
  const std::string_view leads[] = {"", "/"};
  std::vector<std::string> forms;
  for (std::string_view lead : leads) forms.push_back(std::string(lead) + std::string(rest));
  forms.push_back("//");
  if (!path_prefix) std::swap(forms[0], forms[1]);
  // A name that holds wildcards itself (written under a wild key) can match
  // from outside the head: it then sorts at a wildcard that begins before the
  // head ends, `$*` anywhere in a chunk, `*` or `**` at a chunk's start.
  // Their places grow with the head: past kMaxWildNamePlaces the head is
  // cut there, and its shorter form lists every later place with it.
  std::size_t places = 0;
  for (std::size_t end = 0; end < rest.size(); ++end) {
    const std::string_view before = rest.substr(0, end);
    const bool chunk_start = end == 0 || before.ends_with('/');
    places += chunk_start ? 4 : 2;
    if (places > kMaxWildNamePlaces) {
      for (std::size_t i = 0; i < 2; ++i) forms[i].resize(forms[i].size() - (rest.size() - end));
      break;
    }
    for (std::string_view lead : leads) {
      forms.push_back(std::string(lead) + std::string(before) + "$");
      if (chunk_start) forms.push_back(std::string(lead) + std::string(before) + "*");
    }
  }
  // A form that another begins would list names twice: the shorter lists them all.
  std::vector<std::string> prefixes;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < forms.size(); ++j) {
      const bool shorter_or_earlier = forms[j].size() < forms[i].size() || j < i;
      covered = covered || (j != i && shorter_or_earlier && forms[i].starts_with(forms[j]));
    }
    if (!covered) prefixes.push_back(forms[i]);
  }
  return prefixes;
}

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
