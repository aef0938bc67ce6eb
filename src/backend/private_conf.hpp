#pragma once
// Reads a text property that may be given publicly or under `private`,
// warning when it is visible publicly.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/zresult.hpp"

namespace kb::backend {

// None when neither form is present. When both are, the private text wins.
Result<std::optional<std::string>> get_private_conf(const nlohmann::json& object,
                                                    std::string_view key);

}  // namespace kb::backend
