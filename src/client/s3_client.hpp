#pragma once
// The handle on one bucket: the shared S3 client, the bucket name and the
// region as configured. Every object-store request of a storage goes through it.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "model/key_expr/borrowed.hpp"
#include "model/sample.hpp"
#include "model/value.hpp"
#include "model/zresult.hpp"
#include "src/config/tls_client_config.hpp"
#include "src/s3/client.hpp"
#include "src/s3/credentials.hpp"
#include "src/s3/xml.hpp"
#include "src/utils/s3_key.hpp"

namespace kb::s3 {

// Outcomes of bucket set-up other than an error.
struct BucketCreated {};
struct BucketReused {};
using BucketSetup = std::variant<BucketCreated, BucketReused>;

// One listed object read back: the key it was read under and its value.
struct S3Value {
  S3Key key;
  Value value;
};

struct S3Client {
  std::shared_ptr<Client> client;
  std::string bucket;
  std::optional<std::string> region;  // as configured: absent stays absent

  static Result<S3Client> create(Credentials credentials, std::string bucket,
                                 std::optional<std::string> region,
                                 std::optional<std::string> endpoint,
                                 std::optional<TlsClientConfig> tls_config);

  // Blocks the calling thread on a temporary runtime for the one request.
  Result<BucketSetup> create_bucket(bool reuse_bucket) const;

  asio::awaitable<Status> put_object(std::string object_name, Sample sample) const;
  asio::awaitable<Status> delete_object(std::string object_name) const;

  asio::awaitable<Result<GetObjectOutput>> get_object(std::string object_name) const;
  // Every object of the bucket, all listing pages followed.
  asio::awaitable<Result<std::vector<ListedObject>>> list_objects_in_bucket() const;
  // The listed objects whose key expression intersects `ke`, in listing order.
  // Objects without a key or whose name forms no key expression are skipped.
  asio::awaitable<Result<std::vector<ListedObject>>> get_intersecting_objects(
      KeyExpr ke, std::optional<std::string> path_prefix) const;
  asio::awaitable<Result<S3Value>> get_value_from_storage(S3Key key) const;

  // Deletes every listed object, then the bucket.
  asio::awaitable<Status> delete_bucket() const;
  asio::awaitable<Result<DeleteResult>> delete_objects_in_bucket() const;
};

// The value stored in a fetched object: its body, and the encoding named by
// its Content-Encoding header (application/octet-stream without one).
Result<Value> extract_value_from_response(GetObjectOutput response);

}  // namespace kb::s3

template <>
struct fmt::formatter<kb::s3::S3Client> : fmt::formatter<std::string_view> {
  auto format(const kb::s3::S3Client& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.bucket, ctx);
  }
};
