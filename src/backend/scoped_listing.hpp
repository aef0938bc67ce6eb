#pragma once
// The listing of a bucket scoped to one key expression: only where a name
// answering it can sort (listing_prefixes), streamed page by page.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"
#include "src/backend/bucket.hpp"
#include "src/s3/xml.hpp"

namespace kb::backend {

// A listed object that answers a query, with the key expression its name forms.
// A constructor rather than an aggregate: see s3::PutObjectInput.
struct ListedMatch {
  ListedMatch(s3::ListedObject o, KeyExpr ke) : object(std::move(o)), key_expr(std::move(ke)) {}
  s3::ListedObject object;
  KeyExpr key_expr;
};

// Takes one match; answering false ends the listing there.
using ListedObjectSink = std::function<asio::awaitable<bool>(ListedMatch)>;

// Lists only where a name answering `ke` can sort (listing_prefixes) and
// hands each such object to `sink` as its page arrives, so memory holds
// about one page. Names that can be no sample's key are skipped with a
// debug record (listed_name_answers).
asio::awaitable<Status> for_each_intersecting_object(const Bucket& bucket, KeyExpr ke,
                                                     std::optional<std::string> path_prefix,
                                                     ListedObjectSink sink);
// The same objects collected in one list, in listing order.
asio::awaitable<Result<std::vector<s3::ListedObject>>> get_intersecting_objects(
    const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix);

}  // namespace kb::backend
