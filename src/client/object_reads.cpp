#include <utility>

#include "src/client/s3_client.hpp"
#include "src/log/log.hpp"

namespace kb::s3 {

asio::awaitable<Result<GetObjectOutput>> S3Client::get_object(std::string object_name) const {
  co_return co_await client->get_object(bucket, std::move(object_name));
}

asio::awaitable<Result<std::vector<ListedObject>>> S3Client::list_objects_in_bucket() const {
  std::vector<ListedObject> objects;
  std::optional<std::string> token;
  // A single page would hide every object past the server's page size.
  do {
    auto page = co_await client->list_objects_v2(bucket, std::move(token));
    if (!page) co_return fail(std::move(page.error()));
    for (auto& object : page->contents) objects.push_back(std::move(object));
    token = page->is_truncated ? std::move(page->next_continuation_token) : std::nullopt;
  } while (token);
  co_return objects;
}

asio::awaitable<Result<std::vector<ListedObject>>> S3Client::get_intersecting_objects(
    KeyExpr ke, std::optional<std::string> path_prefix) const {
  auto listed = co_await list_objects_in_bucket();
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<ListedObject> matching;
  for (auto& object : *listed) {
    // One foreign object must not make every query of the bucket fail.
    if (!object.key) {
      KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
      continue;
    }
    auto object_ke = S3Key::for_listed_object(path_prefix, *object.key).into_key_expr();
    if (!object_ke) {
      KB_DEBUG(kb::log::client(), "Skipping object '{}': its name forms no key expression: {}",
               *object.key, object_ke.error().to_string());
      continue;
    }
    if (ke.as_keyexpr().intersects(object_ke->as_keyexpr())) matching.push_back(std::move(object));
  }
  co_return matching;
}

Result<Value> extract_value_from_response(GetObjectOutput response) {
  Value value = Value::from_bytes(std::move(response.body));
  if (response.content_encoding) {
    value = std::move(value).with_encoding(Encoding::parse(std::move(*response.content_encoding)));
  }
  return value;
}

asio::awaitable<Result<S3Value>> S3Client::get_value_from_storage(S3Key key) const {
  auto response = co_await get_object(key.key);
  if (!response) {
    co_return fail(KB_ZERROR("Get operation failed: {}", response.error().to_string()));
  }
  auto value = extract_value_from_response(std::move(*response));
  if (!value) co_return fail(std::move(value.error()));
  co_return S3Value{std::move(key), std::move(*value)};
}

}  // namespace kb::s3
