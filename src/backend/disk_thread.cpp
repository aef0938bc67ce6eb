#include "src/backend/disk_thread.hpp"

#include <exception>
#include <system_error>

#include "src/backend/exception_guard.hpp"

namespace kb::backend {
namespace {

void take_turns(const std::shared_ptr<DiskThread::Line>& line) {
  std::unique_lock lock(line->mutex);
  for (;;) {
    line->wake.wait(lock, [&] { return line->stopping || !line->waiting.empty(); });
    if (line->waiting.empty()) return;
    DiskThread::Queue* next = line->waiting.front();
    line->waiting.pop_front();
    lock.unlock();
    const bool more = next->run_turn();
    lock.lock();
    if (more) line->waiting.push_back(next);  // behind the queues that waited meanwhile
  }
}

}  // namespace

Result<std::shared_ptr<DiskThread>> DiskThread::create() {
  try {
    auto line = std::make_shared<Line>();
    std::shared_ptr<DiskThread> disk(new DiskThread(line));
    disk->thread_ = std::thread([line] { take_turns(line); });
    return disk;
  } catch (...) {
    return KB_FAIL("The spools' disk thread could not be started: {}", current_exception_text());
  }
}

DiskThread::~DiskThread() {
  {
    std::lock_guard lock(line_->mutex);
    line_->stopping = true;
  }
  line_->wake.notify_all();
  // A release from the thread itself cannot wait for it: the thread ends on
  // its own once the turn it runs returns.
  if (running_in_this_thread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DiskThread::enqueue(Queue& queue) {
  {
    std::lock_guard lock(line_->mutex);
    line_->waiting.push_back(&queue);
  }
  line_->wake.notify_one();
}

}  // namespace kb::backend
