/*
 * Renders a storage's configuration in two forms that differ in how they treat `private`.
 * to_json_value() drops that entry altogether, while debug_string() keeps its property names and
 * masks the values. Both work on a copy, so the configuration itself is unchanged.
 */
#include "host/config.hpp"

#include <string_view>

#include "model/redaction.hpp"

namespace kb::host {
namespace {

nlohmann::json mask() { return nlohmann::json(std::string(kRedactionMask)); }

nlohmann::json masked_volume_cfg(const nlohmann::json& volume_cfg) {
  nlohmann::json out = volume_cfg;
  if (!out.is_object()) return out;
  auto priv = out.find("private");
  if (priv == out.end()) return out;
  if (priv->is_object()) {
    // Each value is replaced whole, nested objects included: {"private": {"a": 1, "b": {"c": 2}}}
    // keeps the names a and b, but not c. A `private` that is no object is masked as one value.
    for (auto& [k, v] : priv->items()) v = mask();
  } else {
    *priv = mask();
  }
  return out;
}

std::string render(const Duration& d) {
  return fmt::format("Duration {{ secs: {}, nanos: {} }}", d.secs, d.nanos);
}

std::string render(const std::optional<ReplicaConfig>& r) {
  if (!r) return "None";
  return fmt::format(
      "Some(ReplicaConfig {{ publication_interval: {}, propagation_delay: {}, delta: {} }})",
      render(r->publication_interval), render(r->propagation_delay), render(r->delta));
}

std::string render(const std::optional<OwnedKeyExpr>& ke) {
  return ke ? fmt::format("Some({})", ke->debug_string()) : "None";
}

// dump() would throw on invalid UTF-8; a diagnostic must not.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Rendering through JSON escapes quotes and control characters, so a name cannot break out of its
// field.
std::string quoted(const std::string& s) { return dump(nlohmann::json(s)); }

}  // namespace

nlohmann::json StorageConfig::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["key_expr"] = std::string(key_expr.as_str());
  if (strip_prefix) out["strip_prefix"] = std::string(strip_prefix->as_str());
  if (volume_cfg.is_object()) {
    nlohmann::json volume = volume_cfg;
    volume.erase("private");
    // Set after the copy, so volume_id wins over an `id` among the properties.
    volume["id"] = volume_id;
    out["volume"] = std::move(volume);
  } else {
    // Null, or a kind the host never produces: nothing of it is shown.
    out["volume"] = volume_id;
  }
  return out;
}

std::string StorageConfig::debug_string() const {
  return fmt::format(
      "StorageConfig {{ name: {}, key_expr: {}, complete: {}, strip_prefix: {}, volume_id: {}, "
      "volume_cfg: {}, replica_config: {} }}",
      quoted(name), key_expr.debug_string(), complete, render(strip_prefix), quoted(volume_id),
      dump(masked_volume_cfg(volume_cfg)), render(replica_config));
}

}  // namespace kb::host
