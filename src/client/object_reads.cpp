#include <utility>

#include "src/client/listed_names.hpp"
#include "src/client/listing_pages.hpp"
#include "src/client/s3_client.hpp"
#include "src/log/log.hpp"

namespace kb::s3 {

asio::awaitable<Result<GetObjectOutput>> S3Client::get_object(std::string object_name) const {
  co_return co_await client->get_object(bucket, std::move(object_name));
}

asio::awaitable<Result<std::vector<ListedObject>>> S3Client::list_objects_in_bucket() const {
  std::vector<ListedObject> objects;
  ListingPages pages(client, bucket);
  for (;;) {
    auto page = co_await pages.next();
    if (!page) co_return fail(std::move(page.error()));
    if (!*page) break;
    for (auto& object : (*page)->contents) objects.push_back(std::move(object));
  }
  co_return objects;
}

asio::awaitable<Status> S3Client::for_each_intersecting_object(KeyExpr ke,
                                                               std::optional<std::string> path_prefix,
                                                               ListedObjectSink sink) const {
  const keyexpr query = ke.as_keyexpr();
  for (std::string& prefix : listing_prefixes(path_prefix, query)) {
    ListingPages pages(client, bucket, std::move(prefix));
    for (;;) {
      auto page = co_await pages.next();
      if (!page) co_return fail(std::move(page.error()));
      if (!*page) break;
      for (auto& object : (*page)->contents) {
        // One foreign object must not make every query of the bucket fail.
        if (!object.key) {
          KB_DEBUG(kb::log::client(), "Skipping listed object without a key: {}", object.debug_string());
          continue;
        }
        auto answers = listed_name_answers(path_prefix, query, *object.key);
        if (!answers) {
          KB_DEBUG(kb::log::client(), "Skipping object {:?}: {}", *object.key,
                   answers.error().to_string());
          continue;
        }
        if (*answers && !co_await sink(std::move(object))) co_return Status{};
      }
    }
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<ListedObject>>> S3Client::get_intersecting_objects(
    KeyExpr ke, std::optional<std::string> path_prefix) const {
  std::vector<ListedObject> matching;
  auto collect = [&matching](ListedObject object) -> asio::awaitable<bool> {
    matching.push_back(std::move(object));
    co_return true;
  };
  Status listed = co_await for_each_intersecting_object(std::move(ke), std::move(path_prefix), collect);
  if (!listed) co_return fail(std::move(listed.error()));
  co_return matching;
}

Result<Value> extract_value_from_response(GetObjectOutput response) {
  // The body moves into the value's one slice: no byte is copied.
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
