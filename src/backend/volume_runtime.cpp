#include "src/backend/volume_runtime.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "src/backend/background_executor.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/s3/credentials/endpoint_fetch.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

// Object-store work only signs requests and hands answers on, so two threads
// keep up with the transfer thread however many storages share them.
constexpr int kRuntimeThreads = 2;

}  // namespace

Result<std::shared_ptr<VolumeRuntime>> VolumeRuntime::create(s3::SharedTlsSettings tls,
                                                             const s3::ClientSettings& settings) {
  auto transport = s3::Transport::create(settings, std::move(tls));
  KB_TRY(transport);
  std::unique_ptr<asio::thread_pool> pool;
  try {
    pool = std::make_unique<asio::thread_pool>(kRuntimeThreads);
  } catch (const std::system_error& e) {
    return KB_FAIL("{}", current_exception_text());
  }
  KB_DEBUG(kb::log::lib(), "Task runtime and transport of the volume's storages created.");
  return std::shared_ptr<VolumeRuntime>(new VolumeRuntime(std::move(pool), std::move(*transport)));
}

namespace {

// The one `T` its holders share, made by `make` when none is held.
template <class T, class Make>
Result<std::shared_ptr<T>> shared_while_held(std::mutex& mutex, std::weak_ptr<T>& held, Make make) {
  std::lock_guard lock(mutex);
  if (std::shared_ptr<T> running = held.lock()) return running;
  Result<std::shared_ptr<T>> made = make();
  KB_TRY(made);
  held = *made;
  return made;
}

}  // namespace

Result<SharedDiskThread> VolumeRuntime::disk_thread() {
  return shared_while_held(disk_mutex_, disk_, [] { return DiskThread::create(); });
}

Result<std::shared_ptr<s3::Transport>> VolumeRuntime::endpoint_transport() {
  // A second's connect time-out: instance metadata that is absent must not
  // hold up a host outside the cloud.
  return shared_while_held(endpoint_mutex_, endpoint_transport_,
                           [] { return s3::make_endpoint_transport(std::chrono::milliseconds(1'000)); });
}

VolumeRuntime::~VolumeRuntime() {
  // A release from one of the runtime's own threads cannot wait for itself,
  // so another thread waits.
  if (!pool_->get_executor().running_in_this_thread()) {
    pool_->join();
    pool_.reset();
    return;
  }
  std::shared_ptr<asio::thread_pool> pool;
  try {
    pool = std::move(pool_);
  } catch (...) {
    (void)pool_.release();  // left allocated, as below: never joined from its own thread
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  try {
    if (background != nullptr && background->post([pool] { pool->join(); })) return;
  } catch (...) {
    // No memory for the task; a thread of our own is tried next.
  }
  try {
    std::thread([pool] { pool->join(); }).detach();
  } catch (...) {
    // No thread to wait on: its threads still end with their work, but freeing
    // the pool here would join this very thread, so it is left allocated.
    // A union member is never destroyed: the reference is kept without
    // needing memory that may not be there.
    union Kept {
      Kept() {}
      ~Kept() {}
      std::shared_ptr<asio::thread_pool> pool;
    } kept;
    new (&kept.pool) std::shared_ptr<asio::thread_pool>(std::move(pool));
  }
}

}  // namespace kb::backend
