#pragma once
// The pair that carries a key between its key-expression form and the name
// of the object that stores it.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"

namespace kb::s3 {

struct S3Key {
  std::optional<std::string> prefix;  // the storage's path prefix, if any
  // From a key expression: the key without the prefix and leading '/'.
  // For a listed object: the object name exactly as listed.
  std::string key;

  // Fails unless `ke` starts with `prefix` at a chunk boundary: the prefix
  // must be followed by '/' or end the key, so that demo2/x is never stored
  // under the prefix demo as 2/x and read back as demo/2/x.
  static Result<S3Key> from_key_expr(std::optional<std::string> prefix, KeyExpr ke);
  static S3Key for_listed_object(std::optional<std::string> prefix, std::string object_name) {
    return S3Key{std::move(prefix), std::move(object_name)};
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
// The most places listed for names holding wildcards: a longer head is
// listed only up to where they end, so a query costs at most this many
// listings beside its head's, however long its key.
inline constexpr std::size_t kMaxWildNamePlaces = 64;

std::vector<std::string> listing_prefixes(const std::optional<std::string>& path_prefix,
                                          keyexpr query);

}  // namespace kb::s3

template <>
struct fmt::formatter<kb::s3::S3Key> : fmt::formatter<std::string_view> {
  auto format(const kb::s3::S3Key& k, format_context& ctx) const {
    if (k.prefix) return fmt::format_to(ctx.out(), "{}/{}", *k.prefix, k.key);
    return fmt::format_to(ctx.out(), "{}", k.key);
  }
};
