#include "src/lib/storage_factory.hpp"

#include "src/lib/backend.hpp"

namespace kb::s3 {

host::Pending<std::unique_ptr<host::Storage>> create_storage(const S3Backend& volume,
                                                             host::StorageConfig config) {
  (void)volume;
  (void)config;
  co_return plain_error("Storage creation is not available yet.");
}

}  // namespace kb::s3
