/*
 * Uploads spooled entries to the bucket and removes each one from the spool once it is stored or
 * refused for good. One dispatcher coroutine on a strand first completes the bucket's set-up if
 * asked to, then hands entries from the spool's index to upload tasks, up to a fixed number at
 * once. Each upload reads its operation back from the file, sends it, settles the entry in the
 * index and wakes the dispatcher. Other failures put the entry back with a growing pause. Stopping
 * ends the dispatcher but lets running uploads finish.
 */
#include "src/backend/spool/spool_drainer.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "src/backend/bucket.hpp"
#include "src/backend/exception_guard.hpp"
#include "src/backend/spool/spool.hpp"
#include "src/log/log.hpp"
#include "src/s3/error.hpp"
#include "src/s3/error_codes.hpp"

namespace kb::backend::spool {
namespace {

// With nothing to do, the dispatcher still looks once a second: a cheap
// guard against a wake-up lost to a failed allocation.
constexpr std::chrono::seconds kIdleLook{1};

}  // namespace

// Only a 4xx answer whose code is not retryable is permanent. A 503, or an error that is no
// s3::OperationError, returns false, so the entry is kept and tried again.
bool upload_failure_is_permanent(const Error& error) {
  const s3::OperationError* s3 = error.as<s3::OperationError>();
  if (s3 == nullptr || s3->http_status < 400 || s3->http_status >= 500) return false;
  return !s3::is_retryable(s3->code, s3->http_status);
}

// Doubles from the first pause: 1 failure gives kFirstRetryPause and 3 give four times that, up to
// kLastRetryPause. The loop stops at the limit, so a large count cannot overflow the pause.
std::chrono::milliseconds retry_pause(unsigned failures) {
  auto pause = kFirstRetryPause;
  for (unsigned i = 1; i < failures && pause < kLastRetryPause; ++i) pause *= 2;
  return std::min(pause, kLastRetryPause);
}

Result<std::shared_ptr<SpoolDrainer>> SpoolDrainer::start(std::shared_ptr<Spool> spool,
                                                          std::shared_ptr<const Bucket> bucket,
                                                          asio::any_io_executor executor,
                                                          std::optional<bool> set_up_first) {
  try {
    auto drainer = std::make_shared<SpoolDrainer>(std::move(spool), std::move(bucket), std::move(executor),
                                                  set_up_first);
    // The lambda holds a reference to the drainer until dispatch() ends, so the coroutine never
    // starts on a destroyed object.
    asio::co_spawn(drainer->strand_, [drainer]() { return drainer->dispatch(); },
                   [](std::exception_ptr e) { log_if_ended_by(e, "The spool's uploads"); });
    return drainer;
  } catch (...) {
    return KB_FAIL("The spool's uploads could not start: {}", current_exception_text());
  }
}

SpoolDrainer::SpoolDrainer(std::shared_ptr<Spool> spool, std::shared_ptr<const Bucket> bucket,
                           asio::any_io_executor executor, std::optional<bool> set_up_first)
    : spool_(std::move(spool)), bucket_(std::move(bucket)), executor_(executor), set_up_first_(set_up_first),
      strand_(asio::make_strand(executor)), wake_(strand_) {}

void SpoolDrainer::notify() {
  try {
    // Cancelling on the strand keeps the timer free of races with the dispatcher. The dispatcher
    // does not suspend between taking entries and waiting on the timer, so a cancel posted in
    // between runs once the wait has begun and ends it.
    asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
  } catch (...) {
    // No memory for the wake-up: the dispatcher's next look finds the work.
  }
}

// The flag is set before the wake-up, so the woken loops see it and end.
void SpoolDrainer::stop() {
  stopping_ = true;
  notify();
}

// notify() also cancels this timer, for example when an entry is appended, so the wait is resumed
// until the deadline; only stop() cuts it short.
asio::awaitable<void> SpoolDrainer::pause_for(std::chrono::milliseconds pause) {
  const auto until = Clock::now() + pause;
  while (!stopping_ && Clock::now() < until) {
    wake_.expires_at(until);
    asio::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> SpoolDrainer::set_up_bucket(bool reuse_bucket) {
  // An upload into a bucket that is not there yet would be refused as
  // NoSuchBucket, which drops the entry: nothing goes before the set-up.
  bool refusal_warned = false;
  // Starts at 1 because retry_pause counts the failure just met. If stop() ends the loop, the
  // bucket stays unmarked, and dispatch() then uploads nothing as it tests the same flag.
  for (unsigned failures = 1; !stopping_; ++failures) {
    // Reuse is asked for even without reuse_bucket: a set-up attempt of this
    // storage that went out unanswered may have made the bucket.
    Result<BucketSetup> setup = co_await caught(bucket_->set_up_bucket(true, true));
    if (setup && !std::holds_alternative<BucketStoreAway>(*setup)) {
      if (!reuse_bucket && std::holds_alternative<BucketReused>(*setup)) {
        KB_WARN(kb::log::lib(),
                "Storage '{}': bucket '{}' existed when its set-up could be completed (an unanswered "
                "attempt of this storage may have made it); it is used",
                spool_->storage_name(), *bucket_);
      }
      spool_->mark_bucket_set_up();
      KB_INFO(kb::log::lib(), "Storage '{}': bucket '{}' is set up; the spooled entries are uploaded",
              spool_->storage_name(), *bucket_);
      co_return;
    }
    // Only the first refusal is a warning; later ones, and a store that is away, are logged at
    // debug level so that a long outage does not flood the log.
    if (!setup && !refusal_warned) {
      refusal_warned = true;
      KB_WARN(kb::log::lib(),
              "Storage '{}': the store refuses to set up bucket '{}', the spooled entries wait and the "
              "set-up is tried again: {}",
              spool_->storage_name(), *bucket_, setup.error().to_string());
    } else {
      KB_DEBUG(kb::log::lib(), "Storage '{}': set-up of bucket '{}' failed, tried again: {}",
               spool_->storage_name(), *bucket_,
               setup ? std::get<BucketStoreAway>(*setup).failure : setup.error().to_string());
    }
    co_await pause_for(retry_pause(failures));
  }
}

asio::awaitable<void> SpoolDrainer::dispatch() {
  auto self = shared_from_this();  // kept until the loop ends, after stop()
  if (set_up_first_) co_await set_up_bucket(*set_up_first_);
  SpoolIndex& index = spool_->index();
  while (!stopping_) {
    // Each upload runs on the plain executor and not on the strand, so uploads can proceed in
    // parallel with each other and with this loop.
    while (index.in_flight() < kUploadsInFlight) {
      auto entry = index.take_next(Clock::now());
      if (!entry) break;
      asio::co_spawn(executor_, upload(std::move(*entry)),
                     [](std::exception_ptr e) { log_if_ended_by(e, "A spooled upload"); });
    }
    auto wait = std::chrono::duration_cast<Clock::duration>(kIdleLook);
    // Sleeps until the next retry but at most kIdleLook: a retry due in 300 ms gives a wait of 300
    // ms, one due in 5 s a wait of 1 s.
    if (auto retry = index.next_retry()) {
      wait = std::clamp(*retry - Clock::now(), Clock::duration::zero(), wait);
    }
    wake_.expires_after(wait);
    asio::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> SpoolDrainer::upload(EntryMeta entry) {
  auto self = shared_from_this();
  SpoolIndex& index = spool_->index();
  // Set inside the try block and handled after it, because a coroutine cannot co_await within a
  // catch handler and settling the entry needs to.
  Status outcome;
  try {
    auto op = co_await spool_->read(entry.seq);
    if (op && !*op) {
      index.finished(entry.seq);  // removed meanwhile (the bucket's entries were discarded)
      notify();
      co_return;
    }
    if (!op) {
      outcome = fail(std::move(op).error());
    } else if ((*op)->is_put) {
      Sample sample;
      sample.value = Value::from_bytes(std::move((*op)->payload))
                         .with_encoding(Encoding::parse(std::move((*op)->encoding)));
      outcome = co_await bucket_->put_object(entry.object_name, std::move(sample));
    } else {
      outcome = co_await bucket_->delete_object(entry.object_name);
    }
  } catch (...) {
    outcome = plain_error(current_exception_text());
  }

  // The entry is removed only after the store has answered. If the process ends in between, the
  // operation is uploaded again at the next start and not lost.
  if (outcome || upload_failure_is_permanent(outcome.error())) {
    if (outcome) {
      failures_in_a_row_ = 0;
    } else {
      KB_WARN(kb::log::lib(),
              "Storage '{}': the spooled {} of '{}' is dropped, as the store refuses it: {}",
              spool_->storage_name(), entry.is_put ? "put" : "delete", entry.object_name,
              outcome.error().to_string());
    }
    Status removed = co_await spool_->remove(entry.seq);
    // The row is still in the file, so the entry goes back to waiting with the longest pause and
    // will be uploaded once more.
    if (!removed) {
      KB_WARN(kb::log::lib(), "{}", removed.error().to_string());
      (void)index.failed(entry.seq, Clock::now() + kLastRetryPause);
    }
  } else {
    // The count spans all entries and only a successful upload resets it. After three failures
    // with no success between them, the third entry waits as retry_pause(3) says, even if it had
    // never failed before.
    const unsigned failures = ++failures_in_a_row_;
    KB_DEBUG(kb::log::lib(), "Storage '{}': upload of '{}' failed, kept in the spool: {}",
             spool_->storage_name(), entry.object_name, outcome.error().to_string());
    // A successful remove() already marks the entry finished through its commit callback, so
    // finished() is called here only when the removal fails.
    if (index.failed(entry.seq, Clock::now() + retry_pause(failures))) {
      // A later operation of the name waits: this one no longer needs to reach the bucket.
      // Should the removal fail, the file keeps it before the later one, in order.
      if (!co_await spool_->remove(entry.seq)) index.finished(entry.seq);
    }
  }
  // Wakes the dispatcher to refill the slot this upload has freed and to take a new retry time
  // into account.
  notify();
}

}  // namespace kb::backend::spool
