#include "src/backend/host_thread_frames.hpp"

#include <optional>

#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

namespace kb::backend {
namespace {

using ThreadCallStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

// The key of the record: no scheduler of ours, so no scheduler takes this
// thread for one of its own.
asio::detail::thread_context host_thread_key;

struct HostThreadRecord {
  asio::detail::thread_info_base frames;  // the spare blocks, freed at the thread's end
  std::optional<ThreadCallStack::context> entered;  // left first, at the thread's end
};

}  // namespace

void recycle_frames_on_this_thread() noexcept {
  // A thread where one of our schedulers runs, or that was entered before,
  // has a record already.
  if (ThreadCallStack::top() != nullptr) return;
  thread_local HostThreadRecord record;
  // Entered beneath anything a scheduler of ours enters on this thread
  // later, which leaves again before the thread ends.
  if (!record.entered) record.entered.emplace(&host_thread_key, record.frames);
}

}  // namespace kb::backend
