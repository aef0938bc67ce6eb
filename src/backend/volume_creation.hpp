#pragma once
#include <memory>
#include <optional>
#include <string>

#include "host/config.hpp"
#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::backend {

// Installs the loggers, reads the volume properties and returns the volume.
// Throws nothing: an exception inside (out of memory) becomes its error.
Result<std::unique_ptr<host::Volume>> create_volume(host::VolumeConfig config);

// The text of property `name`; none when it is absent.
Result<std::optional<std::string>> get_optional_string_property(const char* name,
                                                                const host::VolumeConfig& config);

}  // namespace kb::backend
