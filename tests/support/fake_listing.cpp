/*
 * Answers bucket listings from an ordered set of names, one page per request. The prefix and
 * continuation token come out of the raw query string, and the token is the hex form of the last
 * name on the previous page. Nothing is remembered between requests: the set's order and the token
 * alone decide where a page starts.
 */
#include "tests/support/fake_listing.hpp"

#include <fmt/format.h>

#include "tests/support/s3_client_fixture.hpp"

namespace kb::test {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A `%` without two hex digits after it is copied as it stands, and `+` is not turned into a
// space: `a%2Fb` gives `a/b`, while a trailing `%4` stays `%4`.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Hex keeps a token free of characters that XML or a query string would need escaped. The cast
// matters where char is signed, as a byte above 0x7f would otherwise format as a negative number.
std::string to_hex(std::string_view s) {
  std::string out;
  for (char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string from_hex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(hex(s[i]) * 16 + hex(s[i + 1])));
  }
  return out;
}

// XML text for a name: markup characters and control bytes as references.
std::string xml_text(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Unsigned, so that bytes of 0x80 and up, as in UTF-8 names, do not compare below 0x20 and
    // become references.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else if (c < 0x20) out += fmt::format("&#{};", c);
    else out.push_back(ch);
  }
  return out;
}

}  // namespace

std::vector<std::string> names_with_prefix(const BucketNames& bucket, std::string_view prefix) {
  std::vector<std::string> out;
  // Names sharing a prefix sit next to each other in the set, so the walk can end at the first one
  // that differs.
  for (auto it = bucket.lower_bound(std::string(prefix)); it != bucket.end() && it->starts_with(prefix); ++it) {
    out.push_back(*it);
  }
  return out;
}

// The first match wins, and names are compared without decoding. A parameter given with no value
// returns the same empty string as an absent one.
std::string query_parameter(const RecordedRequest& request, std::string_view name) {
  std::string_view q = request.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
  }
  return {};
}

bool is_listing(const RecordedRequest& request) {
  return request.method == "GET" && request.query.find("list-type=2") != std::string::npos;
}

FakeResponse list_objects_answer(const BucketNames& bucket, const RecordedRequest& request,
                                 std::size_t page_size) {
  const std::string prefix = query_parameter(request, "prefix");
  const std::string token = query_parameter(request, "continuation-token");
  // upper_bound starts just after the token's name, whether or not that name is still in the set.
  // With names a, b, c and two per page, the first page ends at b with token `62`, and the next
  // begins at c.
  auto it = token.empty() ? bucket.lower_bound(prefix) : bucket.upper_bound(from_hex(token));
  std::string contents;
  std::size_t count = 0;
  std::string last;
  for (; it != bucket.end() && it->starts_with(prefix) && count < page_size; ++it, ++count) {
    contents += fmt::format(
        "<Contents><Key>{}</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>"
        "<ETag>\"e\"</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>",
        xml_text(*it));
    last = *it;
  }
  // True only if another matching name remains, so a final page that is exactly full carries no
  // token.
  const bool truncated = it != bucket.end() && it->starts_with(prefix);
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>"
      "<Prefix>{}</Prefix><KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>",
      xml_text(prefix), count, page_size, truncated ? "true" : "false");
  if (truncated) xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", to_hex(last));
  return FakeResponse{.body = xml + contents + "</ListBucketResult>"};
}

}  // namespace kb::test
