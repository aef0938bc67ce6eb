/*
 * Answers every request for a volume with an error, whatever its configuration.
 */
#include "src/lib/entry.hpp"

namespace kb::s3 {

Result<std::unique_ptr<host::Volume>> create_volume(host::VolumeConfig config) {
  (void)config;
  return plain_error("not built yet");
}

}  // namespace kb::s3
