// Canonicalisation takes any names and values without crashing; the
// canonical query is sorted and holds only unreserved bytes and %XY escapes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/s3/sigv4.hpp"
#include "src/s3/uri_encode.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only unreserved bytes and %XY with uppercase hex.
bool well_encoded(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_unreserved(s[i])) continue;
    // An escape needs both digits inside the text, so "%4" at the end fails, as does lowercase
    // "%2f".
    if (s[i] == '%' && i + 2 < s.size() && is_upper_hex(s[i + 1]) && is_upper_hex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::pair<std::string, std::string>> query;
  kb::s3::HttpHeaders headers;
  const auto pairs = in.ConsumeIntegralInRange<int>(0, 16);
  for (int i = 0; i < pairs; ++i) {
    std::string name = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(64);
    // The header gets copies, because the next statement moves both strings away.
    if (in.ConsumeBool()) headers.emplace_back(name, value);
    query.emplace_back(std::move(name), std::move(value));
  }

  const std::string canonical = kb::s3::canonical_query(query);
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  std::size_t start = 0;
  // The body never changes query, so this test only skips an empty one, which has no pair to look
  // at; the loop ends through the break at the last pair.
  while (!query.empty()) {
    // After the last '&' find gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(canonical.find('&', start), canonical.size());
    const std::string_view pair = std::string_view(canonical).substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Even an empty value must keep its '='.
    check(eq != std::string_view::npos);
    const auto name = pair.substr(0, eq);
    const auto value = pair.substr(eq + 1);
    check(well_encoded(name) && well_encoded(value));
    // Decoding and encoding again must give the same text, which pins each name to one spelling.
    check(kb::s3::uri_encode(kb::s3::uri_decode(name), true) == name);
    seen.emplace_back(name, value);
    if (end == canonical.size()) break;
    start = end + 1;
  }
  // Generated names can be empty or repeat, and none of those pairs may be dropped or merged. A
  // raw '&' left in a name would also upset this count.
  check(seen.size() == query.size());
  // Order is by encoded name, then encoded value, compared as bytes. Equal neighbours are allowed,
  // since duplicates are legal input.
  for (std::size_t i = 1; i < seen.size(); ++i) check(!(seen[i] < seen[i - 1]));

  const std::string path = in.ConsumeRandomLengthString(128);
  const std::string encoded_path = kb::s3::encode_object_path(path);
  // Encoding a path must lose nothing, whatever bytes it holds.
  check(kb::s3::uri_decode(encoded_path) == path);

  const auto ch = kb::s3::canonical_headers(headers);
  check(ch.block.size() >= ch.signed_headers.size());

  const kb::s3::Credentials creds{"AKID", kb::s3::SecretString("secret"), std::nullopt, "fuzz"};
  // The path goes in already encoded, while the query goes in as raw pairs.
  const kb::s3::SigningRequest req{"GET", encoded_path, query, headers,
                                   std::string(kb::s3::kEmptyPayloadSha256)};
  // A fixed time, the clock's epoch, keeps a run dependent on the input alone, so a failing input
  // can be replayed.
  const auto added = kb::s3::sign(req, {creds, "us-east-1", "s3", std::chrono::system_clock::time_point{}});
  check(!added.empty() && added.back().first == "Authorization");
  return 0;
}
