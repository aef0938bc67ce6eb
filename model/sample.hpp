#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "model/key_expr/borrowed.hpp"
#include "model/value.hpp"

namespace kb {

enum class SampleKind : std::uint8_t { Put = 0, Delete = 1 };
const char* to_string(SampleKind k) noexcept;  // "PUT" / "DELETE"

// A time stamp of the host's: a time and the id of the source that made it.
struct Timestamp {
  std::uint64_t time = 0;
  std::array<std::uint8_t, 16> id{};
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Sample {
  // The default (empty text) is a placeholder: the reply channel needs one for
  // receives that fail; no real sample has it.
  KeyExpr key_expr = KeyExpr::borrowed(keyexpr::from_str_unchecked(""));
  Value value;
  SampleKind kind = SampleKind::Put;
  std::optional<Timestamp> timestamp;
};

}  // namespace kb

template <>
struct fmt::formatter<kb::SampleKind> : fmt::formatter<std::string_view> {
  auto format(kb::SampleKind k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kb::to_string(k), ctx);
  }
};
