#pragma once
// The handle on one bucket: the shared wire client, the bucket name and the
// region as configured. Every object-store request of a storage goes through
// it; this file holds the set-up and the requests on single objects.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "model/sample.hpp"
#include "model/value.hpp"
#include "model/zresult.hpp"
#include "src/backend/tls_config.hpp"
#include "src/s3/client.hpp"
#include "src/s3/credentials.hpp"
#include "src/backend/object_key.hpp"

namespace kb::backend {

// Outcomes of bucket set-up other than an error.
struct BucketCreated {};
struct BucketReused {};
// The store gave no answer, or one that waiting mends (a refused or reset
// connection, a time-out, a 5xx, throttling): only for a caller that can wait.
struct BucketStoreAway {
  std::string failure;  // the error text a failed set-up would give
};
using BucketSetup = std::variant<BucketCreated, BucketReused, BucketStoreAway>;

// One listed object read back: the key it was read under and its value.
struct S3Value {
  ObjectKey key;
  Value value;
};

struct Bucket {
  std::shared_ptr<s3::Client> wire;
  std::string name;
  std::optional<std::string> region;  // as configured: absent stays absent

  static Result<Bucket> create(s3::Credentials credentials, std::string name,
                               std::optional<std::string> region, std::optional<std::string> endpoint,
                               std::optional<TlsConfig> tls_config);
  static Result<Bucket> create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                               std::optional<std::string> region, std::optional<std::string> endpoint,
                               std::optional<TlsConfig> tls_config);
  // A handle whose requests go through `transport`, shared with other handles
  // (the storages of one volume): the credentials and the bucket stay its own.
  static Result<Bucket> create(std::shared_ptr<s3::CredentialsProvider> credentials, std::string name,
                               std::optional<std::string> region, std::optional<std::string> endpoint,
                               std::shared_ptr<s3::Transport> transport, s3::ClientSettings settings = {});

  // Blocks the calling thread on a temporary runtime for the one request.
  Result<BucketSetup> create_bucket(bool reuse_bucket) const;
  // The same request, on the caller's executor. With `can_wait_for_store`, a
  // failure that waiting mends is BucketStoreAway rather than an error.
  asio::awaitable<Result<BucketSetup>> set_up_bucket(bool reuse_bucket, bool can_wait_for_store = false) const;

  asio::awaitable<Status> put_object(std::string object_name, Sample sample) const;
  asio::awaitable<Status> delete_object(std::string object_name) const;

  // The value stored in the object: its body, and the encoding named by its
  // Content-Encoding header (application/octet-stream without one). A
  // failure is the GetObject's error as the client gave it.
  asio::awaitable<Result<Value>> get_value(std::string object_name) const;
  // Every object of the bucket, all listing pages followed, in memory: for
  // small buckets and tests; queries and teardown stream their listings
  // (scoped_listing.hpp, teardown.hpp).
  asio::awaitable<Result<std::vector<s3::ListedObject>>> list_objects_in_bucket() const;
  asio::awaitable<Result<S3Value>> get_value_from_storage(ObjectKey key) const;
};

}  // namespace kb::backend

template <>
struct fmt::formatter<kb::backend::Bucket> : fmt::formatter<std::string_view> {
  auto format(const kb::backend::Bucket& bucket, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(bucket.name, ctx);
  }
};
