// A query's prefix-scoped listings give the same answer as the whole bucket
// filtered, on any bucket. Input lines: the path prefix ("-" for none), the
// query, then the bucket's names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/key_expr/borrowed.hpp"
#include "src/backend/object_key.hpp"

namespace {

constexpr std::size_t kMaxNames = 64;

std::vector<std::string> answer(const std::set<std::string>& bucket, std::string_view prefix,
                                const std::optional<std::string>& path_prefix, kb::keyexpr query) {
  std::vector<std::string> out;
  for (auto it = bucket.lower_bound(std::string(prefix)); it != bucket.end() && it->starts_with(prefix); ++it) {
    auto answers = kb::backend::listed_name_answers(path_prefix, query, *it);
    if (answers && *answers) out.push_back(*it);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < kMaxNames + 2) {
    const auto end = input.find('\n');
    lines.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  if (lines.size() < 3) return 0;
  const std::optional<std::string> path_prefix =
      lines[0] == "-" ? std::nullopt : std::optional<std::string>(lines[0]);
  auto query = kb::keyexpr::try_from(lines[1]);
  if (!query || !query->is_wild()) return 0;
  const std::set<std::string> bucket(lines.begin() + 2, lines.end());

  const std::vector<std::string> whole = answer(bucket, "", path_prefix, *query);
  std::vector<std::string> scoped;
  for (const auto& p : kb::backend::listing_prefixes(path_prefix, *query)) {
    auto part = answer(bucket, p, path_prefix, *query);
    scoped.insert(scoped.end(), part.begin(), part.end());
  }
  // Sorted after joining: a name listed under two prefixes stays twice.
  std::sort(scoped.begin(), scoped.end());
  if (scoped != whole) std::abort();
  return 0;
}
