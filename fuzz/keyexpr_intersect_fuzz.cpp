// On canonical operands (the input's two lines) the intersection never
// crashes, does not depend on operand order, and agrees with what wildcard-free
// text and the `**` expression must give.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/key_expr/borrowed.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string left(input.substr(0, newline));
  const std::string right(input.substr(newline + 1));
  const auto l = kb::keyexpr::try_from(left);
  const auto r = kb::keyexpr::try_from(right);
  if (!l || !r) return 0;

  const bool forward = l->intersects(*r);
  check(forward == r->intersects(*l));
  check(l->intersects(*l) && r->intersects(*r));
  if (!l->is_wild() && !r->is_wild() && left.find('$') == std::string::npos &&
      right.find('$') == std::string::npos) {
    check(forward == (left == right));
  }
  const auto everything = kb::keyexpr::from_str_unchecked("**");
  check(everything.intersects(*l) && l->intersects(everything));
  return 0;
}
