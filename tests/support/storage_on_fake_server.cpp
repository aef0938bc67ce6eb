/*
 * Creates the fixture's storage by running the backend's coroutine on the fixture's host, with the
 * volume pointed at the fake server.
 */
#include "tests/support/storage_on_fake_server.hpp"

#include <string>

#include "src/backend/storage.hpp"
#include "tests/support/storage_config.hpp"

namespace kb::test {

void StorageOnFakeServerTest::create(const nlohmann::json& properties) {
  nlohmann::json cfg = {{"bucket", "bkt"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
  // The merge is shallow: a "private" object in `properties` replaces both default keys together.
  cfg.update(properties);
  s3::ClientSettings settings;
  settings.request_deadline = request_deadline;
  auto created = host.run(backend::create_storage(
      backend::VolumeSettings{endpoint.empty() ? server.endpoint() : endpoint, std::string("us-east-1"), std::nullopt, nullptr, settings},
      make_storage_config("demo/**", cfg, "demo")));
  ASSERT_TRUE(created) << created.error().to_string();
  storage = std::move(*created);
}

}  // namespace kb::test
