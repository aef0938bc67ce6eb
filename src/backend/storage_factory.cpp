#include "src/backend/storage_factory.hpp"

#include "src/backend/volume.hpp"
#include "src/backend/storage.hpp"

namespace kb::backend {

host::Pending<std::unique_ptr<host::Storage>> create_storage(const S3Backend& volume,
                                                             host::StorageConfig config) {
  // Copies: the storage keeps nothing of the volume.
  VolumeSettings settings{volume.endpoint(), volume.region(), volume.tls_config()};
  co_return co_await create_s3_storage(std::move(settings), std::move(config));
}

}  // namespace kb::backend
