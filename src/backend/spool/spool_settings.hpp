#pragma once
// The storage property `spool`: where puts and deletes wait durably for
// their upload, and how much they may take there.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/zresult.hpp"

namespace kb::backend::spool {

struct SpoolSettings {
  std::string path;  // a directory; relative to the working directory
  std::uint64_t max_bytes = 0;

  // None when the property is absent (`value` null).
  static Result<std::optional<SpoolSettings>> load(const nlohmann::json* value);
};

}  // namespace kb::backend::spool
