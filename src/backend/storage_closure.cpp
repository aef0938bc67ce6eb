#include <new>
#include <thread>

#include "src/backend/background_executor.hpp"
#include "src/backend/storage.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

asio::awaitable<void> destroy_bucket(std::shared_ptr<const S3Client> client) {
  Status destroyed = co_await client->delete_bucket();
  if (destroyed) {
    KB_DEBUG(kb::log::lib(), "Closing S3 storage '{}'", *client);
  } else {
    KB_DEBUG(kb::log::lib(), "Error while closing S3 storage '{}': {}", *client,
             destroyed.error().to_string());
  }
}

}  // namespace

S3Storage::~S3Storage() {
  try {
    run_closing_action();
  } catch (...) {
    // Out of memory while starting the teardown: the bucket stays as it is.
  }
  state_.reset();
}

void S3Storage::run_closing_action() {
  const auto& client = state_->client;
  if (state_->config->on_closure == OnClosure::DoNothing) {
    KB_DEBUG(kb::log::lib(), "Close S3 storage, keeping bucket '{}' as it is.", *client);
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  if (background == nullptr || !background->spawn(destroy_bucket(client))) {
    KB_DEBUG(kb::log::lib(), "Could not start closing S3 storage '{}': bucket kept as it is.",
             *client);
  }
}

StorageState::~StorageState() {
  config.reset();
  client.reset();
  // Lets the runtime finish the work it has, then stops its threads. A release
  // from one of those threads cannot wait for itself, so another thread waits.
  if (!runtime->get_executor().running_in_this_thread()) {
    runtime->join();
    runtime.reset();
    return;
  }
  std::shared_ptr<asio::thread_pool> pool;
  try {
    pool = std::move(runtime);
  } catch (const std::exception&) {
    (void)runtime.release();  // left allocated, as below: never joined from its own thread
    return;
  }
  BackgroundExecutor* background = BackgroundExecutor::instance();
  try {
    if (background != nullptr && background->post([pool] { pool->join(); })) return;
  } catch (const std::exception&) {
    // No memory for the task; a thread of our own is tried next.
  }
  try {
    std::thread([pool] { pool->join(); }).detach();
  } catch (const std::exception&) {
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
