// The tool creates the storages of its configuration together: a store that
// is slow to answer costs one wait, not one per storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_s3_server.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using ::testing::HasSubstr;

constexpr int kStorages = 4;

std::string config_with_storages(const FakeStoreServer& server, int count) {
  std::string storages;
  for (int i = 0; i < count; ++i) {
    storages += fmt::format(
        "s{0}: {{ key_expr: 's{0}/**', strip_prefix: 's{0}', volume: {{ id: 's3', bucket: 'bkt-{0}', "
        "private: {{ access_key: 'AK', secret_key: 'SK' }} }} }},\n",
        i);
  }
  return fmt::format("{{ volumes: {{ s3: {{ url: '{}', region: 'us-east-1' }} }}, storages: {{ {} }} }}",
                     server.endpoint(), storages);
}

TEST(CliStorageCreation, StoragesAreCreatedAtOnceAndReportedInTheirOrder) {
  FakeStoreServer server;
  // Every CreateBucket waits until all four are waiting (for at most 10 s):
  // created one after another, none would meet the others.
  auto gate = std::make_shared<FakeGate>(kStorages);
  server.set_handler([gate](const RecordedRequest& r) {
    if (r.method == "PUT" && r.path.rfind('/') == 0) {
      if (r.path == "/bkt-2") {
        return FakeResponse{.status = 403,
                            .body = "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
                            .delay = std::chrono::seconds(10),
                            .gate = gate};
      }
      return FakeResponse{.delay = std::chrono::seconds(10), .gate = gate};
    }
    return FakeResponse{};
  });
  TempDir dir;
  const std::string config = dir.write("config.json5", config_with_storages(server, kStorages));
  auto r = run_tool({{"-c", config, "status"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // s2 was not created
  EXPECT_TRUE(gate->opened.load()) << "the creations did not wait at the server together";
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kStorages));
  EXPECT_THAT(r.err, HasSubstr("storage 's2': not created: Couldn't create storage: Couldn't associate bucket "
                               "'bkt-2': HTTP 403"));
  const auto status = nlohmann::json::parse(r.out);
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(status["storages"][fmt::format("s{}", i)]["volume"]["bucket"], fmt::format("bkt-{}", i)) << r.out;
  }
  EXPECT_TRUE(status["storages"]["s2"].contains("error")) << r.out;
}

}  // namespace
}  // namespace kb::test
