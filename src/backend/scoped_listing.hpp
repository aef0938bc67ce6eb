#pragma once
// The listing of a bucket scoped to one key expression: only where a name
// answering it can sort (listing_prefixes), streamed page by page into the
// caller's hand-off.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"
#include "src/backend/bucket.hpp"
#include "src/backend/handoff.hpp"

namespace kb::backend {

// A listed object that answers a query: its name, and the key expression
// that name forms, to reply under.
// A constructor rather than an aggregate: see s3::PutObjectInput.
struct ListedName {
  ListedName(std::string name, KeyExpr ke) : object_name(std::move(name)), key_expr(std::move(ke)) {}
  std::string object_name;
  KeyExpr key_expr;
};
using ListedNames = Handoff<ListedName>;

// Lists only where a name answering `ke` can sort and sends each such name
// to `names` as its page arrives, so memory holds about one page besides
// what `names` buffers; it marks no end. Names that can be no sample's key
// are skipped with a debug record (listed_name_answers).
asio::awaitable<Status> list_intersecting(const Bucket& bucket, KeyExpr ke,
                                          std::optional<std::string> path_prefix, ListedNames& names);
// The same listing as a task beside its takers: its outcome goes to
// `listed`, then, whatever ended it, one end mark goes to each of `takers`.
asio::awaitable<void> list_then_end(const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix,
                                    ListedNames& names, std::size_t takers, Status& listed);
// The same names collected in one list, each prefix's in listing order.
asio::awaitable<Result<std::vector<ListedName>>> collect_intersecting_names(
    const Bucket& bucket, KeyExpr ke, std::optional<std::string> path_prefix);

}  // namespace kb::backend
