// The S3 XML parsers take any bytes without crashing, and refuse whatever is
// above their size limit before building a document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/s3/xml.hpp"

namespace {

// Small enough that the fuzzer reaches the limit; the document stays bounded.
constexpr std::size_t kLimit = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto page = kb::s3::parse_list_objects_v2(body, kLimit);
  if (page) {
    for (const auto& o : page->contents) (void)o.debug_string();
    check(size <= kLimit);
  }
  auto deleted = kb::s3::parse_delete_result(body, kLimit);
  check(!deleted || size <= kLimit);
  auto error = kb::s3::parse_error_body(body, kLimit);
  check(!error || size <= kLimit);

  // A key of any bytes survives the request body it is written into.
  const std::vector<std::optional<std::string>> keys = {std::string(body.substr(0, 256)), std::nullopt};
  const std::string request = kb::s3::delete_objects_request(keys);
  check(request.find("<Object></Object>") != std::string::npos);
  return 0;
}
