#pragma once
// The pair that carries a key between its key-expression form and the name
// of the object that stores it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"
#include "src/backend/limits.hpp"

namespace kb::backend {

struct ObjectKey {
  std::optional<std::string> prefix;  // the storage's path prefix, if any
  // From a key expression: the key without the prefix and leading '/'.
  // For a listed object: the object name exactly as listed.
  std::string key;

  // Fails unless `ke` starts with `prefix` at a chunk boundary: the prefix
  // must be followed by '/' or end the key, so that demo2/x is never stored
  // under the prefix demo as 2/x and read back as demo/2/x.
  static Result<ObjectKey> from_key_expr(std::optional<std::string> prefix, KeyExpr ke);
  static ObjectKey for_listed_object(std::optional<std::string> prefix, std::string object_name) {
    return ObjectKey{std::move(prefix), std::move(object_name)};
  }

  // The object name: the key as it is with a prefix, "/" + key without one.
  std::string into_object_name() &&;
  // The prefix, "/" and the key without leading '/'; validated.
  Result<KeyExpr> into_key_expr() &&;
};

// The object-name prefixes under which every name whose key expression (as
// into_key_expr forms it) can intersect `query` sorts: the query's text up
// to its first wildcard in each object-name form, then the few places where
// a name holding wildcards itself can sort before that head ends. None of
// them begins another, so listing each gives every such name exactly once;
// an empty list means no name can match, a single empty prefix the whole
// bucket.
// At most kMaxWildNamePlaces places are listed for names holding wildcards.

std::vector<std::string> listing_prefixes(const std::optional<std::string>& path_prefix,
                                          keyexpr query);

// The key expression of the listed `name` when it intersects `query`, none
// when it does not: the one filter of the scoped listings and of a
// whole-bucket one. A name with wildcards answers every query it intersects,
// under its wild key. An error says why the name can be no sample's key: it
// holds a NUL byte or forms no key expression.
Result<std::optional<KeyExpr>> listed_key_expr(const std::optional<std::string>& path_prefix,
                                               keyexpr query, std::string_view name);
// Whether listed_key_expr finds that `name` answers `query`.
Result<bool> listed_name_answers(const std::optional<std::string>& path_prefix, keyexpr query,
                                 std::string_view name);

}  // namespace kb::backend

template <>
struct fmt::formatter<kb::backend::ObjectKey> : fmt::formatter<std::string_view> {
  auto format(const kb::backend::ObjectKey& k, format_context& ctx) const {
    if (k.prefix) return fmt::format_to(ctx.out(), "{}/{}", *k.prefix, k.key);
    return fmt::format_to(ctx.out(), "{}", k.key);
  }
};
