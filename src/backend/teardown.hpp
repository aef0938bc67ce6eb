#pragma once
// The teardown of a bucket: every listed object deleted as its page arrives,
// then the bucket itself.

#include <atomic>
#include <cstddef>
#include <optional>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/backend/bucket.hpp"
#include "src/backend/limits.hpp"
#include "src/s3/xml.hpp"

namespace kb::backend {

// What a teardown did to the objects it listed.
struct TeardownTally {
  std::size_t deleted = 0;
  std::size_t not_deleted = 0;                      // refused by the server, one by one
  std::optional<s3::DeleteResult::Failure> first_refusal;  // the first of those
  std::size_t without_key = 0;                      // listed without a name: cannot be deleted
};

// Deletes every listed object, then the bucket. Once `*abandon` is set, no
// further request starts and the teardown fails. `*done` gets what was
// deleted and refused, also when the teardown fails.
asio::awaitable<Status> delete_bucket(const Bucket& bucket, const std::atomic<bool>* abandon = nullptr,
                                      TeardownTally* done = nullptr);
// Lists the bucket and deletes each page's objects as it arrives, with
// `batches_in_flight` DeleteObjects requests at once; a name XML 1.0
// cannot carry goes in a DeleteObject of its own.
asio::awaitable<Result<TeardownTally>> delete_objects_in_bucket(
    const Bucket& bucket, std::size_t batches_in_flight = kDeleteBatchesInFlight,
    const std::atomic<bool>* abandon = nullptr, TeardownTally* done = nullptr);

}  // namespace kb::backend
