/*
 * Looks up one key at the top of a JSON object and inside its `private` entry, and reports which
 * of them hold it.
 */
#include "host/private_lookup.hpp"

namespace kb::host {
namespace {

// A key holding JSON null still counts as found; only its absence, or a non-object, gives nullptr.
const nlohmann::json* entry(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

PrivateLookupResult get_private(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* public_value = entry(object, key);
  const nlohmann::json* private_section = entry(object, "private");
  const nlohmann::json* private_value =
      private_section != nullptr ? entry(*private_section, key) : nullptr;
  if (public_value && private_value) return Both{public_value, private_value};
  if (private_value) return Private{private_value};
  if (public_value) return Public{public_value};
  return NotFound{};
}

}  // namespace kb::host
