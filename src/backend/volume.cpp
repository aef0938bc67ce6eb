#include "src/backend/volume.hpp"

#include "src/backend/exception_guard.hpp"
#include "src/backend/storage_factory.hpp"

namespace kb::backend {

nlohmann::json S3Backend::get_admin_status() {
  try {
    return admin_status_;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

host::Pending<std::unique_ptr<host::Storage>> S3Backend::create_storage(
    host::StorageConfig config) {
  return guarded(kb::backend::create_storage(*this, std::move(config)), "Storage creation");
}

}  // namespace kb::backend
