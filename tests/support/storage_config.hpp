#pragma once
// StorageConfig records for tests, as the host would hand them over.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/config.hpp"

namespace kb::test {

// Aborts the test binary on an invalid key expression: a fixture fault.
OwnedKeyExpr ke(const std::string& text);

host::StorageConfig make_storage_config(const std::string& key_expr, nlohmann::json volume_cfg,
                                        std::optional<std::string> strip_prefix = std::nullopt,
                                        std::string volume_id = "s3");

}  // namespace kb::test
