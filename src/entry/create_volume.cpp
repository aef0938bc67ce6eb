// The plug-in's only exported symbol.
#include "src/backend/volume.hpp"

extern "C" __attribute__((visibility("default"))) kb::Result<std::unique_ptr<kb::host::Volume>>
create_volume(kb::host::VolumeConfig config) {
  return kb::backend::create_volume(std::move(config));
}
