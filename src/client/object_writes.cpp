/*
 * Turns a sample into one put request and a name into one delete request, and passes a failed
 * request's error on. Of the sample only the payload and the encoding are used.
 */
#include "src/client/s3_client.hpp"

namespace kb::s3 {

asio::awaitable<Status> S3Client::put_object(std::string object_name, Sample sample) const {
  std::string encoding = sample.value.encoding.to_string();
  // An empty encoding text is passed as absent, not as an empty string.
  PutObjectInput input(bucket, std::move(object_name), std::move(sample.value.payload), "application/octet-stream",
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

}  // namespace kb::s3
