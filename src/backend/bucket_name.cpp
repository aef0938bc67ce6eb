/*
 * Decides whether a string may serve as an S3 bucket name and, if not, says why. The tests run in
 * a fixed order and stop at the first that fails, so a name with several faults gets one reason.
 * The reserved beginnings and endings sit in a table that is walked last.
 */
#include "src/backend/bucket_name.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace kb::backend {
namespace {

// The refusal text below spells these limits out as 3 to 63, so they must change together.
constexpr std::size_t kShortest = 3;
constexpr std::size_t kLongest = 63;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_allowed(char c) { return is_lower_or_digit(c) || c == '.' || c == '-'; }

// Four dot-separated runs of digits, as in 192.168.5.4.
bool looks_like_ipv4(std::string_view name) {
  int parts = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view part = name.substr(start, dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    ++parts;
    if (dot == name.size()) return parts == 4;
    start = dot + 1;
  }
}

// Beginnings and endings S3 keeps for its own names: an alias or a bucket of
// another kind would be addressed instead, or the creation is refused.
struct ReservedAffix {
  std::string_view affix;
  bool at_start;
  std::string_view reserved_for;
};
// The count must equal the number of rows: a spare row would have an empty affix, which every name
// ends with, and so refuse them all.
constexpr std::array<ReservedAffix, 9> kReserved = {{
    {"xn--", true, "internationalised domain names"},
    {"sthree-configurator", true, "S3's own use"},
    {"sthree-", true, "S3's own use"},
    {"amzn-s3-demo-", true, "the examples of S3's documentation"},
    {"-s3alias", false, "access point aliases"},
    {"--ol-s3", false, "Object Lambda access point aliases"},
    {".mrap", false, "Multi-Region Access Points"},
    {"--x-s3", false, "directory buckets"},
    {"--table-s3", false, "table buckets"},
}};

}  // namespace

Status check_bucket_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return KB_FAIL("Bucket name '{}' is not valid: {}", name, why);
  };
  if (name.size() < kShortest || name.size() > kLongest) {
    return refuse("it must be 3 to 63 characters long");
  }
  if (!std::all_of(name.begin(), name.end(), is_allowed)) {
    return refuse("only lower-case letters, digits, '.' and '-' are allowed");
  }
  // The length test has ruled out an empty name, on which `front` and `back` would be undefined.
  // After the character test only a '.' or '-' can fail here.
  if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) {
    return refuse("it must begin and end with a lower-case letter or a digit");
  }
  if (name.find("..") != std::string_view::npos) return refuse("it must not hold '..'");
  if (looks_like_ipv4(name)) return refuse("it must not have the form of an IP address");
  for (const auto& r : kReserved) {
    if (r.at_start ? name.starts_with(r.affix) : name.ends_with(r.affix)) {
      return refuse(fmt::format("it must not {} with '{}', which is reserved for {}",
                                r.at_start ? "begin" : "end", r.affix, r.reserved_for));
    }
  }
  return {};
}

}  // namespace kb::backend
