#include <system_error>

#include "src/backend/storage.hpp"
#include "src/log/log.hpp"

namespace kb::backend {
namespace {

constexpr int kRuntimeThreads = 2;

// A prefix that ends inside a chunk cannot be told apart in an object name
// (demo/ex + ample/x would read back as demo/ex/ample/x), so keys that do not
// continue with '/' after it are refused.
void warn_if_prefix_splits_a_chunk(const std::optional<std::string>& prefix,
                                   const host::StorageConfig& config) {
  if (!prefix) return;
  const std::string_view ke = config.key_expr.as_str();
  if (ke.size() == prefix->size() || ke[prefix->size()] == '/') return;
  KB_WARN(kb::log::lib(),
          "strip_prefix '{}' ends inside a chunk of key_expr '{}': keys that do not continue with "
          "'/' right after '{}' (such as '{}') will be refused.",
          *prefix, ke, *prefix, ke);
}

}  // namespace

host::Pending<std::unique_ptr<host::Storage>> create_s3_storage(VolumeSettings volume,
                                                                host::StorageConfig config) {
  KB_DEBUG(kb::log::lib(), "Creating storage {}", config.debug_string());
  auto s3_config = S3Config::create(config);
  if (!s3_config) co_return fail(std::move(s3_config.error()));
  warn_if_prefix_splits_a_chunk(s3_config->path_prefix, config);

  auto client = S3Client::create(*s3_config->credentials, s3_config->bucket,
                                 std::move(volume.region), std::move(volume.endpoint),
                                 std::move(volume.tls_config));
  if (!client) co_return fail(std::move(client.error()));

  auto bucket = client->create_bucket(s3_config->reuse_bucket);
  if (!bucket) {
    co_return fail(KB_ZERROR("Couldn't create storage: {}", bucket.error().to_string()));
  }
  if (std::holds_alternative<BucketCreated>(*bucket)) {
    KB_DEBUG(kb::log::lib(), "Bucket '{}' successfully created.", *client);
  } else {
    KB_DEBUG(kb::log::lib(), "Reusing existing bucket '{}'.", client->bucket);
  }

  std::unique_ptr<asio::thread_pool> runtime;
  try {
    runtime = std::make_unique<asio::thread_pool>(kRuntimeThreads);
  } catch (const std::system_error& e) {
    co_return fail(KB_ZERROR("{}", e.what()));
  }
  KB_DEBUG(kb::log::lib(), "Task runtime for storage operations of bucket '{}' created.", *client);

  co_return std::make_unique<S3Storage>(std::move(*s3_config),
                                        std::make_shared<const S3Client>(std::move(*client)),
                                        std::move(runtime));
}

}  // namespace kb::backend
