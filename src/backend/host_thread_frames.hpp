#pragma once
// This library's copy of Asio keeps per-thread records of its own (its
// symbols are local to the library), so on a thread of the host it finds
// none, and every coroutine frame and handler it allocates there goes to
// malloc and back. A host call enters a record of the library's own on its
// thread, once, so the frames of later calls there are recycled as they are
// on the library's own threads.

namespace kb::backend {

// Idempotent; the record lives in the thread's own storage and goes when
// the thread ends.
void recycle_frames_on_this_thread() noexcept;

}  // namespace kb::backend
