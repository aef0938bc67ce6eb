/*
 * Reads the `spool` property into settings: load checks the object's shape, whole_positive checks
 * the limit, and every mismatch gives the one message that states the expected form.
 */
#include "src/backend/spool/spool_settings.hpp"

#include <cmath>

namespace kb::backend::spool {
namespace {

constexpr const char* kShapeError =
    "Optional property `spool` must be an object with `path` (a directory, as a string) and "
    "`max_bytes` (a whole number of bytes, at least 1)";

std::optional<std::uint64_t> whole_positive(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  // Also true for unsigned numbers, so those are handled above, where values beyond the signed
  // range survive.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (v.is_number_float()) {  // JSON5 reads 1e9 as a float
    const double d = v.get<double>();
    // The upper bound keeps the cast in range and NaN fails the comparisons: 1e9 gives 1000000000,
    // while 0.5 and 1.5 are refused.
    if (d >= 1 && d < 9.2e18 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SpoolSettings>> SpoolSettings::load(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) return KB_FAIL("{}", kShapeError);
  auto path = value->find("path");
  auto max_bytes = value->find("max_bytes");
  if (path == value->end() || !path->is_string() || path->get_ref<const std::string&>().empty() ||
      max_bytes == value->end()) {
    return KB_FAIL("{}", kShapeError);
  }
  auto limit = whole_positive(*max_bytes);
  if (!limit) return KB_FAIL("{}", kShapeError);
  return SpoolSettings{path->get<std::string>(), *limit};
}

}  // namespace kb::backend::spool
