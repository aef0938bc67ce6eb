#pragma once
// No exception may reach the host: a failed allocation (or anything else a
// library throws) deep inside an operation ends that operation with an error
// value instead of aborting the host's process. Every task of the plug-in
// turns what ends it into an error here, whatever was thrown.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "host/interface.hpp"
#include "model/zresult.hpp"

namespace kb::backend {

// The text of the exception being handled; std::bad_alloc reads "out of
// memory", what is no std::exception "unknown exception".
std::string current_exception_text() noexcept;
// The same for an exception held.
std::string exception_text(const std::exception_ptr& e) noexcept;

// "`what` failed: {text}" for the exception being handled, raised at `at`;
// without `what`, the text alone. Building it needs a little memory; after
// a failed large allocation that is still there.
Error error_from_current_exception(std::string_view what,
                                   std::source_location at = std::source_location::current());

// `task`, awaited, with any exception that ends it turned into its error as
// error_from_current_exception makes it, raised where `caught` is called.
template <class T>
asio::awaitable<Result<T>> caught(asio::awaitable<Result<T>> task, std::string what = {},
                                  std::source_location at = std::source_location::current()) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return fail(error_from_current_exception(what, at));
  }
}

// For the completion of a task whose outcome nobody awaits: an exception
// that ended it is logged as "`what` failed: {text}" rather than lost.
void log_if_ended_by(const std::exception_ptr& e, std::string_view what) noexcept;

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
