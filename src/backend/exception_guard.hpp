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

// An operation that has already failed, as a pending operation.
template <class T>
host::Pending<T> failed_operation(Error error) {
  co_return fail(std::move(error));
}

// As guarded_call, for an operation whose own frame turns whatever it
// throws into its error, `what` failed: ...: only the building is guarded
// here, so the call costs no frame of guarded.
template <class Make>
auto self_guarded_call(Make make, const char* what) -> decltype(make()) {
  try {
    return make();
  } catch (...) {
    using Outcome = typename decltype(make())::value_type::value_type;
    return failed_operation<Outcome>(error_from_current_exception(what));
  }
}

// `make()` builds the pending operation in the host's call: the frames of
// its coroutines are allocated there, so their allocation failure becomes
// the operation's error too. Only if the small frame of that failed
// operation cannot be allocated either does std::bad_alloc leave the call.
template <class Make>
auto guarded_call(Make make, const char* what) -> decltype(make()) {
  return self_guarded_call([&] { return guarded(make(), what); }, what);
}

}  // namespace kb::backend
