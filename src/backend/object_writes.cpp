/*
 * Sends one put or delete to the bucket through the shared client and reduces the answer to a
 * status: an error is passed on as it came, and the content of a successful answer is dropped.
 */
#include <cstdint>
#include <vector>

#include "model/zslice.hpp"
#include "src/backend/bucket.hpp"

namespace kb::backend {

asio::awaitable<Status> S3Client::put_object(std::string object_name, Sample sample) const {
  const ContiguousBytes payload = contiguous_bytes(sample.value.payload);
  // Copied, so that the request owns its bytes.
  std::vector<std::uint8_t> body(payload.bytes().begin(), payload.bytes().end());
  std::string encoding = sample.value.encoding.to_string();
  // An empty encoding is passed as none at all, not as an empty text.
  s3::PutObjectInput input(bucket, std::move(object_name), std::move(body), "application/octet-stream",
                       encoding.empty() ? std::nullopt
                                        : std::optional<std::string>(std::move(encoding)));
  auto answer = co_await client->put_object(std::move(input));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return Status{};
}

asio::awaitable<Status> S3Client::delete_object(std::string object_name) const {
  auto answer = co_await client->delete_object(bucket, std::move(object_name));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return Status{};
}

}  // namespace kb::backend
