#pragma once
// Whether two canonical key expressions name at least one common key.

#include <concepts>
#include <string_view>

#include "model/key_expr/borrowed.hpp"

namespace kb::key_expr {

template <class T>
concept Intersector = requires(const T& i, keyexpr left, keyexpr right) {
  { i.intersect(left, right) } -> std::same_as<bool>;
};

// How two chunks that are neither `**` are compared during the walk.
enum class ChunkMatch {
  kPlain,    // equal bytes, or either side `*`
  kPattern,  // as kPlain, then `$*` matching inside the chunks
};

// Holds no state and allocates nothing. The walk explores the same choices at
// `**` and `$*` as a plain backtracking search, but remembers the pairs of
// remainders already found to fail, so adversarial operands cost polynomial,
// not exponential, time. That memory is a fixed table on the stack (see
// search_scratch.hpp); operands too large for it are answered by matching
// the segments between wildcards in place, which gives the same answer for
// canonical operands.
struct ClassicalIntersector {
  bool intersect(keyexpr left, keyexpr right) const noexcept;
};
static_assert(Intersector<ClassicalIntersector>);

inline constexpr ClassicalIntersector DEFAULT_INTERSECTOR{};

// The walk over the `/`-separated chunks of two remainders.
bool it_intersect(std::string_view left, std::string_view right, ChunkMatch match) noexcept;

// Matching of two single chunks (no `/`) that may hold `$*`.
bool star_dsl_intersect(std::string_view left, std::string_view right) noexcept;

// The two above by segments alone, whatever the operands' size: what answers
// when the search's table is too small.
bool it_intersect_in_place(std::string_view left, std::string_view right, ChunkMatch match) noexcept;
bool star_dsl_intersect_in_place(std::string_view left, std::string_view right) noexcept;

}  // namespace kb::key_expr
