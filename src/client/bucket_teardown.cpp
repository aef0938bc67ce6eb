/*
 * Empties a bucket and then removes it. delete_bucket first awaits delete_objects_in_bucket, which
 * lists the whole bucket before it deletes the first batch, so an object written after that
 * listing is not among the deleted. A failed request ends the work at once, while failures of
 * single objects are gathered in the result.
 */
#include <algorithm>
#include <cstddef>

#include "src/client/s3_client.hpp"
#include "src/log/log.hpp"

namespace kb::s3 {
namespace {

// The most keys one DeleteObjects request may carry.
constexpr std::size_t kMaxKeysPerDelete = 1000;

}  // namespace

asio::awaitable<Result<DeleteResult>> S3Client::delete_objects_in_bucket() const {
  auto listed = co_await list_objects_in_bucket();
  if (!listed) co_return fail(std::move(listed.error()));
  DeleteResult result;
  // Takes the keys in batches: 2500 objects give the ranges 0 to 1000, 1000 to 2000 and 2000 to
  // 2500. An empty bucket sends no delete request.
  for (std::size_t first = 0; first < listed->size(); first += kMaxKeysPerDelete) {
    const std::size_t last = std::min(listed->size(), first + kMaxKeysPerDelete);
    std::vector<std::optional<std::string>> keys;
    keys.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) keys.push_back(std::move((*listed)[i].key));
    auto batch = co_await client->delete_objects(bucket, std::move(keys));
    if (!batch) co_return fail(std::move(batch.error()));
    std::move(batch->deleted.begin(), batch->deleted.end(), std::back_inserter(result.deleted));
    std::move(batch->errors.begin(), batch->errors.end(), std::back_inserter(result.errors));
  }
  co_return result;
}

asio::awaitable<Status> S3Client::delete_bucket() const {
  auto emptied = co_await delete_objects_in_bucket();
  if (!emptied) co_return fail(std::move(emptied.error()));
  // Objects that could not be deleted are only logged; the answer to the bucket's own delete
  // request decides the outcome.
  if (!emptied->errors.empty()) {
    const auto& first = emptied->errors.front();
    KB_DEBUG(kb::log::client(),
             "{} object(s) of bucket '{}' were not deleted, first '{}': {} {}; deleting the "
             "bucket will fail",
             emptied->errors.size(), bucket, first.key, first.code, first.message);
  }
  auto answer = co_await client->delete_bucket(bucket);
  if (!answer) co_return fail(std::move(answer.error()));
  KB_DEBUG(kb::log::client(), "Deleted bucket '{}'.", bucket);
  co_return Status{};
}

}  // namespace kb::s3
