#pragma once
// The intersection test as a plain backtracking search, with no memory of
// failed states: exponential on adversarial operands, so only for comparing
// answers with the production intersector on small inputs.

#include <string_view>

namespace kb::test_support {

bool literal_intersect(std::string_view left, std::string_view right) noexcept;
bool literal_it_intersect(std::string_view left, std::string_view right, bool pattern) noexcept;
bool literal_star_dsl_intersect(std::string_view left, std::string_view right) noexcept;

}  // namespace kb::test_support
