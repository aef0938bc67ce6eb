// The plug-in's only exported symbol.
#include "src/lib/entry.hpp"

extern "C" __attribute__((visibility("default"))) kb::Result<std::unique_ptr<kb::host::Volume>>
create_volume(kb::host::VolumeConfig config) {
  return kb::s3::create_volume(std::move(config));
}
