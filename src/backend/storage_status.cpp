#include "src/backend/storage.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

constexpr const char* kAllEntriesIssue = "README.md#limits";

host::Pending<std::vector<host::StoredEntry>> refuse_all_entries() {
  KB_DEBUG(kb::log::lib(),
           "Issue '{}' \n        needs to be solved first before being able to retrieve all the "
           "entries.",
           kAllEntriesIssue);
  co_return plain_error("Could not retrieve all entries from storage.");
}

}  // namespace

nlohmann::json S3Storage::get_admin_status() {
  try {
    return state_->config->admin_status;
  } catch (...) {
    return nullptr;  // no memory for a copy; the host must not see an exception
  }
}

host::Pending<std::vector<host::StoredEntry>> S3Storage::get_all_entries() {
  return guarded(refuse_all_entries(), "Listing all entries");
}

}  // namespace kb::backend
