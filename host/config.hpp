#pragma once
// Configuration records the host hands to a plug-in, their JSON rendering and
// the private-or-public property lookup.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/key_expr/borrowed.hpp"
#include "model/zresult.hpp"

namespace kb::host {

// The configuration of one volume.
struct VolumeConfig {
  std::string name;                                  // host-side, not read by the plug-in
  std::optional<std::string> backend;                // host-side, not read by the plug-in
  std::optional<std::vector<std::string>> paths;     // host-side, not read by the plug-in
  nlohmann::json properties = nlohmann::json::object();
};

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

struct ReplicaConfig {
  Duration publication_interval;
  Duration propagation_delay;
  Duration delta;
};

// The configuration of one storage.
struct StorageConfig {
  std::string name;
  OwnedKeyExpr key_expr;
  bool complete = false;
  std::optional<OwnedKeyExpr> strip_prefix;
  std::string volume_id;
  nlohmann::json volume_cfg;  // null, or an object with the storage's properties and `private`
  std::optional<ReplicaConfig> replica_config;

  nlohmann::json to_json_value() const;
  // Diagnostic rendering with every value under `private` masked.
  std::string debug_string() const;
};

}  // namespace kb::host
