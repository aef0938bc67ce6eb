#include "src/lib/backend.hpp"

#include "src/lib/exception_guard.hpp"
#include "src/lib/storage_factory.hpp"

namespace kb::s3 {

nlohmann::json S3Backend::get_admin_status() {
  try {
    return admin_status_;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

host::Pending<std::unique_ptr<host::Storage>> S3Backend::create_storage(
    host::StorageConfig config) {
  return guarded(kb::s3::create_storage(*this, std::move(config)), "Storage creation");
}

}  // namespace kb::s3
