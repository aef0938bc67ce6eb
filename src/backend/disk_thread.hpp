#pragma once
// The one thread on which the spools of a volume do their blocking disk work
// (group commits that end in an fsync), apart from the task runtime's
// threads. Spools take turns: one commit of one spool, then the next spool
// with work waiting, so a busy spool cannot hold the others up. The thread
// stops with the last holder of the DiskThread.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "model/zresult.hpp"

namespace kb::backend {

class DiskThread {
 public:
  // What takes turns on the thread.
  class Queue {
   public:
    // One turn of work, on the disk thread; true when more waits for a next turn.
    virtual bool run_turn() noexcept = 0;

   protected:
    ~Queue() = default;
  };

  static Result<std::shared_ptr<DiskThread>> create();
  // Lets the queues waiting have their turns, then stops the thread.
  ~DiskThread();
  DiskThread(const DiskThread&) = delete;
  DiskThread& operator=(const DiskThread&) = delete;

  // Puts `queue` in line for a turn. Called once each time a queue with
  // nothing waiting gets work; the queue stays valid until a turn of it
  // returns false.
  void enqueue(Queue& queue);
  bool running_in_this_thread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

  // The thread's own share: it outlives a DiskThread released from the thread.
  struct Line {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Queue*> waiting;  // in turn order
    bool stopping = false;
  };

 private:
  explicit DiskThread(std::shared_ptr<Line> line) : line_(std::move(line)) {}

  std::shared_ptr<Line> line_;
  std::thread thread_;
};

using SharedDiskThread = std::shared_ptr<DiskThread>;

}  // namespace kb::backend
