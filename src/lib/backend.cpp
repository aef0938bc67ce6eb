#include "src/lib/backend.hpp"

#include "src/lib/storage_factory.hpp"

namespace kb::s3 {

host::Pending<std::unique_ptr<host::Storage>> S3Backend::create_storage(
    host::StorageConfig config) {
  return kb::s3::create_storage(*this, std::move(config));
}

}  // namespace kb::s3
