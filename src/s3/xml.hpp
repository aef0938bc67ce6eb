#pragma once
// S3 XML bodies: the three answers the client reads and the two bodies it
// sends. Parsers never trust the document and refuse oversized bodies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/zresult.hpp"

namespace kb::s3 {

// Bodies above this size are refused before parsing. A page of 1000 keys of
// 1 KiB takes about 1.5 MB; the bound keeps 32 listings' pages in flight at
// once (a query's) below 140 MB, as every body is held whole until read.
inline constexpr std::size_t kMaxXmlBodyBytes = 4 * 1024 * 1024;

struct Owner {
  std::optional<std::string> display_name;
  std::optional<std::string> id;
};

struct ListedObject {
  std::optional<std::string> key;
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;  // quotes removed
  std::optional<std::vector<std::string>> checksum_algorithms;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::optional<Owner> owner;

  // Every field with its value.
  std::string debug_string() const;
};

struct ListPage {
  std::vector<ListedObject> contents;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
  std::optional<int> key_count;
};

Result<ListPage> parse_list_objects_v2(std::string_view body,
                                       std::size_t max_bytes = kMaxXmlBodyBytes);

struct DeleteResult {
  std::vector<std::string> deleted;
  struct Failure {
    std::string key, code, message;
  };
  std::vector<Failure> errors;
};

Result<DeleteResult> parse_delete_result(std::string_view body,
                                         std::size_t max_bytes = kMaxXmlBodyBytes);

struct ErrorBody {
  std::string code, message, request_id, resource;
};

// Absent when the body is empty, too big, not XML or has no <Error> root.
std::optional<ErrorBody> parse_error_body(std::string_view body,
                                          std::size_t max_bytes = kMaxXmlBodyBytes);

// The document element's local name and, for each of `paths` (local names
// from below the document element down, "*" matching any), the decoded text
// of the first element there, or nothing where none is: for small answers of
// other services (STS) read with the same reader as S3's.
struct ElementTexts {
  std::string root;
  std::vector<std::optional<std::string>> texts;
};
Result<ElementTexts> read_element_texts(std::string_view body, std::size_t max_bytes,
                                        const std::vector<std::vector<std::string_view>>& paths);

// Empty text for an empty constraint: no body is sent then.
std::string create_bucket_configuration(std::string_view location_constraint);

// Whether a DeleteObjects document can carry `key`: valid UTF-8 whose every
// character XML 1.0 allows (no control byte but tab, line feed and carriage
// return). Other names need a request that carries them in its path.
bool xml_can_carry(std::string_view key);

// Verbose mode (no Quiet element); an entry without a key gives <Object></Object>.
std::string delete_objects_request(const std::vector<std::optional<std::string>>& keys);

}  // namespace kb::s3
