#pragma once
// A bucket's names held in memory and listed as an S3 server lists them:
// sorted by bytes, filtered by `prefix`, cut into pages that continuation
// tokens resume.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_s3_server.hpp"

namespace kb::test {

using BucketNames = std::set<std::string>;

// The names that begin with `prefix`, in listing order.
std::vector<std::string> names_with_prefix(const BucketNames& bucket, std::string_view prefix);

// The answer to a ListObjectsV2 request over `bucket`, `page_size` names a page.
FakeResponse list_objects_answer(const BucketNames& bucket, const RecordedRequest& request,
                                 std::size_t page_size = 1000);

// A query parameter of a request, percent-decoded; empty when absent.
std::string query_parameter(const RecordedRequest& request, std::string_view name);

bool is_listing(const RecordedRequest& request);

}  // namespace kb::test
