/*
 * Turns an exception into text by rethrowing it and sorting it by type; a held exception is first
 * rethrown, so errors and log lines share one wording.
 */
#include "src/backend/exception_guard.hpp"

#include <new>

#include "src/log/log.hpp"

namespace kb::backend {

std::string current_exception_text() noexcept {
  try {
    try {
      // Needs an exception being handled: without one, a bare throw ends the process, so call this
      // only from within a catch block.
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

std::string exception_text(const std::exception_ptr& e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return current_exception_text();
  }
}

Error error_from_current_exception(std::string_view what, std::source_location at) {
  if (what.empty()) return PlainError{current_exception_text()};
  return detail::make_zerror(at.file_name(), at.line(), NegativeI8::min(), "{} failed: {}", what,
                             current_exception_text());
}

void log_if_ended_by(const std::exception_ptr& e, std::string_view what) noexcept {
  // Null means the task ended without an exception; rethrowing a null pointer would be undefined.
  if (!e) return;
  try {
    KB_WARN(kb::log::lib(), "{} failed: {}", what, exception_text(e));
  } catch (...) {
    // No memory to say it: the task has ended all the same.
  }
}

}  // namespace kb::backend
