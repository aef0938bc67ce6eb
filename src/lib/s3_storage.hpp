#pragma once
// One storage: its checked configuration, its bucket handle (shared with the
// tasks it starts) and its own two-thread runtime for object-store work.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "host/config.hpp"
#include "host/interface.hpp"
#include "src/client/s3_client.hpp"
#include "src/config/s3_config.hpp"
#include "src/config/tls_client_config.hpp"

namespace kb::s3 {

// Reading tasks of one wildcard query in flight at once: enough to keep the
// client's connections busy, few enough that bodies held in memory stay bounded.
inline constexpr std::size_t kMaxReadsInFlight = 64;

class S3Storage final : public host::Storage {
 public:
  S3Storage(S3Config config, std::shared_ptr<const S3Client> client,
            std::unique_ptr<asio::thread_pool> runtime);
  // Runs the closing action, then releases config, client and runtime in that order.
  ~S3Storage() override;
  S3Storage(const S3Storage&) = delete;
  S3Storage& operator=(const S3Storage&) = delete;

  nlohmann::json get_admin_status() override;
  host::Pending<host::InsertionOutcome> on_sample(Sample sample) override;
  host::Pending<void> on_query(Query query) override;
  host::Pending<std::vector<host::StoredEntry>> get_all_entries() override;

  const S3Client& client() const { return *client_; }

 private:
  host::Pending<void> answer_single_key(Query query, std::optional<std::string> prefix);
  host::Pending<void> answer_wildcard(Query query, std::optional<std::string> prefix);
  host::Pending<Value> get_stored_value(std::string object_name);
  void run_closing_action();
  void release_runtime();

  std::optional<S3Config> config_;
  std::shared_ptr<const S3Client> client_;
  std::unique_ptr<asio::thread_pool> runtime_;
};

// The volume's side of storage creation: what it shares with every storage.
struct VolumeSettings {
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<TlsClientConfig> tls_config;
};

host::Pending<std::unique_ptr<host::Storage>> create_s3_storage(VolumeSettings volume,
                                                                host::StorageConfig config);

}  // namespace kb::s3
