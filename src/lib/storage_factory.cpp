#include "src/lib/storage_factory.hpp"

#include "src/lib/backend.hpp"
#include "src/lib/s3_storage.hpp"

namespace kb::s3 {

host::Pending<std::unique_ptr<host::Storage>> create_storage(const S3Backend& volume,
                                                             host::StorageConfig config) {
  // Copies: the storage keeps nothing of the volume.
  VolumeSettings settings{volume.endpoint(), volume.region(), volume.tls_config()};
  co_return co_await create_s3_storage(std::move(settings), std::move(config));
}

}  // namespace kb::s3
