// Temporary credentials renewed under load: a container endpoint, then
// instance metadata, hand out the gateway's session keys as if they lived a
// few seconds, and puts keep running through several renewals.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/temporary_credentials.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

constexpr int kPuts = 2000;
constexpr int kInFlight = 16;
constexpr int kRenewals = 3;
// Renewed at half their life: one renewal every 2 s.
constexpr std::chrono::seconds kLifetime{4};

// Each endpoint in turn: the container endpoint and instance metadata.
TEST(CredentialsRenewalConcurrency, PutsRunThroughRenewalsAndEachRenewalIsOneFetch) {
  KB_REQUIRE_LOCAL_S3(s3);
  auto session = gateway_session_credentials(s3);
  ASSERT_TRUE(session) << session.error().to_string();
  for (const EndpointKind kind : {EndpointKind::Container, EndpointKind::InstanceMetadata}) {
    const bool container_kind = kind == EndpointKind::Container;
    SCOPED_TRACE(container_kind ? "container endpoint" : "instance metadata");
    TempDir dir;
    FakeCredentialsEndpoint endpoint(kind, [&]() -> Result<s3::Credentials> { return *session; }, kLifetime);
    std::map<std::string, std::string> env = {{"HOME", dir.path()}};
    if (container_kind) {
      env["AWS_EC2_METADATA_DISABLED"] = "true";
      env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = endpoint.endpoint() + FakeCredentialsEndpoint::kContainerPath;
      env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = FakeCredentialsEndpoint::kAuthorization;
    } else {
      env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = endpoint.endpoint();
    }
    ScopedAwsEnvironment scope(env);
    PluginFixture plugin(s3);
    auto storage = plugin.create_storage(
        unique_bucket("renew"),
        {.properties = {{"private", nlohmann::json::object()}, {"env_auth", true}, {"reuse_bucket", true}}});
    ASSERT_TRUE(storage) << storage.error().to_string();

    // At least kPuts puts, and on until kRenewals renewals happened (bounded).
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    int failed = 0;
    while ((done < kPuts || endpoint.fetches() < kRenewals + 1) && std::chrono::steady_clock::now() - start < 60s) {
      std::vector<std::future<Result<host::InsertionOutcome>>> batch;
      for (int i = 0; i < kInFlight; ++i, ++done) {
        const std::string key = fmt::format("demo/r/{}", done % 500);
        Sample sample{ke(key), Value{ZBuf(std::vector<std::uint8_t>(key.begin(), key.end())), KnownEncoding::TextPlain}};
        batch.push_back(asio::co_spawn(plugin.runtime().executor(), (*storage)->on_sample(std::move(sample)),
                                       asio::use_future));
      }
      for (auto& f : batch) {
        auto outcome = f.get();
        if (!outcome) {
          ++failed;
          ADD_FAILURE() << outcome.error().to_string();
        }
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed, 0);
    EXPECT_GE(done, kPuts);
    const int renewals = endpoint.fetches() - 1;
    EXPECT_GE(renewals, kRenewals);
    // One fetch per renewal window of the test's length, not one per request.
    const auto windows = std::chrono::duration_cast<std::chrono::seconds>(elapsed) / (kLifetime / 2);
    EXPECT_LE(renewals, windows + 1) << "over "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    std::printf("%s: %d puts, %d renewals in %lld ms\n", container_kind ? "container endpoint" : "instance metadata",
                done, renewals,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  }
}

}  // namespace
}  // namespace kb::test
