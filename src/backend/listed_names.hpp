#pragma once
// Which listed object names answer a query: the one filter of the scoped
// listings and of a whole-bucket one.

#include <optional>
#include <string>
#include <string_view>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"

namespace kb::backend {

// Whether the key expression of the listed `name` intersects `query`; a
// name with wildcards answers every query it intersects, under its wild key.
// An error says why the name can be no sample's key: it holds a NUL byte or
// forms no key expression.
Result<bool> listed_name_answers(const std::optional<std::string>& path_prefix, keyexpr query,
                                 std::string_view name);

}  // namespace kb::backend
