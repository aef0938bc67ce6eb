#include "src/backend/exception_guard.hpp"

#include <new>

namespace kb::backend {

std::string current_exception_text() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return "out of memory";
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return {};  // the copy of the text itself failed
  }
}

Error error_from_current_exception(std::string_view what) {
  return KB_ZERROR("{} failed: {}", what, current_exception_text());
}

}  // namespace kb::backend
