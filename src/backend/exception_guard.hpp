#pragma once
// No exception may reach the host: a failed allocation (or anything else a
// library throws) deep inside an operation ends that operation with an error
// value instead of aborting the host's process.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::backend {

// The text of the exception being handled; std::bad_alloc reads "out of memory".
std::string current_exception_text() noexcept;

// "`what` failed: {text}" for the exception being handled. Building it needs
// a little memory; after a failed large allocation that is still there.
Error error_from_current_exception(std::string_view what);

// `operation`, with any exception it throws turned into its error. `what`
// must outlive the operation (a literal).
template <class T>
host::Pending<T> guarded(host::Pending<T> operation, const char* what) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    co_return fail(error_from_current_exception(what));
  }
}

}  // namespace kb::backend
