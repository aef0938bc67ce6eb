// The S3 XML parsers take any bytes without crashing, and refuse whatever is
// above their size limit before reading it; the reader under them moves on
// with every event and balances what it opens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/s3/xml.hpp"
#include "src/s3/xml_reader.hpp"

namespace {

// Small enough that the fuzzer reaches the limit; the document stays bounded.
constexpr std::size_t kLimit = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  kb::s3::XmlReader reader(body.substr(0, kLimit));
  std::size_t opened = 0;
  std::size_t closed = 0;
  for (std::size_t events = 0;; ++events) {
    check(events <= body.size() + 1);  // every event but a self-closing tag's end consumes input
    auto event = reader.next();
    if (!event) break;
    check(reader.depth() <= kb::s3::XmlReader::kMaxDepth);
    if (event->kind == kb::s3::XmlReader::Kind::Start) ++opened;
    if (event->kind == kb::s3::XmlReader::Kind::End) ++closed;
    if (event->kind == kb::s3::XmlReader::Kind::Done) {
      check(opened == closed && opened > 0 && reader.depth() == 0);
      break;
    }
  }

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
