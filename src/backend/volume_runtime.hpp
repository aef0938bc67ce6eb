#pragma once
// What every storage of one volume shares: the task runtime that runs their
// object-store work and the transport that carries their requests (one
// connection pool and one TLS session cache for the volume's endpoint). So a
// volume costs the same threads whatever number of storages it has, and so
// do its spools, which share one disk thread, and its renewed credentials,
// whose endpoints share one transport. The
// volume and its storages hold it by shared ownership; it goes with the last
// of them, in whichever order the host releases them.

#include <memory>
#include <mutex>

#include <asio/thread_pool.hpp>

#include "model/zresult.hpp"
#include "src/backend/disk_thread.hpp"
#include "src/s3/settings.hpp"
#include "src/s3/tls_settings.hpp"
#include "src/s3/transport.hpp"

namespace kb::backend {

class VolumeRuntime {
 public:
  static Result<std::shared_ptr<VolumeRuntime>> create(s3::SharedTlsSettings tls,
                                                       const s3::ClientSettings& settings = {});
  // Lets the runtime finish the work it has, then stops its threads.
  ~VolumeRuntime();
  VolumeRuntime(const VolumeRuntime&) = delete;
  VolumeRuntime& operator=(const VolumeRuntime&) = delete;

  asio::thread_pool::executor_type get_executor() const noexcept { return pool_->get_executor(); }
  const std::shared_ptr<s3::Transport>& transport() const noexcept { return transport_; }
  // The thread of the volume's spools, started with the first of them; it
  // stops once the last spool holding it has gone.
  Result<SharedDiskThread> disk_thread();
  // The transport of the credential endpoints (instance metadata, container
  // endpoint, STS) of the storages with renewed credentials, made with the
  // first of them and gone with the last.
  Result<std::shared_ptr<s3::Transport>> endpoint_transport();

 private:
  VolumeRuntime(std::unique_ptr<asio::thread_pool> pool, std::shared_ptr<s3::Transport> transport)
      : pool_(std::move(pool)), transport_(std::move(transport)) {}

  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<s3::Transport> transport_;
  std::mutex disk_mutex_;
  std::weak_ptr<DiskThread> disk_;  // guarded by disk_mutex_
  std::mutex endpoint_mutex_;
  std::weak_ptr<s3::Transport> endpoint_transport_;  // guarded by endpoint_mutex_
};

using SharedVolumeRuntime = std::shared_ptr<VolumeRuntime>;

}  // namespace kb::backend
