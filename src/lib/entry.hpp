#pragma once
#include <memory>

#include "host/config.hpp"
#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::s3 {

// Installs the loggers, reads the volume properties and returns the volume.
Result<std::unique_ptr<host::Volume>> create_volume(host::VolumeConfig config);

}  // namespace kb::s3
