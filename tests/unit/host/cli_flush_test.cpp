// kbackend-host flush on a scripted server: it waits for the spools only,
// and names what remains when its time runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "host/host_runtime.hpp"
#include "src/backend/spool/spool.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

// `spooled` with a spool in SPOOL, `plain` without one, on the same server.
std::string config_for(const FakeStoreServer& server, const std::string& spool) {
  return fmt::format(R"({{
  volumes: {{ s3: {{ url: '{}', region: 'default' }} }},
  storages: {{
    plain: {{ key_expr: 'plain/**', strip_prefix: 'plain',
             volume: {{ id: 's3', bucket: 'bkt', reuse_bucket: true,
                       private: {{ access_key: 'AK', secret_key: 'SK' }} }} }},
    {}
  }},
}})",
                     server.endpoint(),
                     spool.empty() ? ""
                                   : fmt::format(R"(spooled: {{ key_expr: 'demo/**', strip_prefix: 'demo',
               volume: {{ id: 's3', bucket: 'bkt', reuse_bucket: true,
                         spool: {{ path: '{}', max_bytes: 1000000 }},
                         private: {{ access_key: 'AK', secret_key: 'SK' }} }} }},)",
                                                 spool));
}

// Leaves one put waiting in the spool at `path`, as a run that ended before
// its upload would.
void leave_one_entry(const std::string& path) {
  host::HostRuntime host;
  auto spool = backend::spool::Spool::open({path, 1000000}, "spooled", "bkt");
  ASSERT_TRUE(spool) << spool.error().to_string();
  Sample sample{ke("demo/left"), Value::from_bytes({'x', 'y'}), SampleKind::Put, std::nullopt};
  ASSERT_TRUE(host.run((*spool)->append("left", sample)));
}

TEST(CliFlush, WithoutASpoolThereIsNothingToWaitFor) {
  FakeStoreServer server;
  TempDir dir;
  const std::string config = dir.write("config.json5", config_for(server, ""));
  auto run = run_tool({{"-c", config, "flush"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no storage has a spool: nothing to flush\n");
}

TEST(CliFlush, WaitsUntilTheSpoolIsEmptyOrNamesWhatRemains) {
  FakeStoreServer server;
  TempDir dir;
  const std::string spool = dir.path() + "/spool";
  ASSERT_NO_FATAL_FAILURE(leave_one_entry(spool));
  const std::string config = dir.write("config.json5", config_for(server, spool));
  // The upload takes longer than the flush may wait.
  server.set_handler([](const RecordedRequest& r) {
    if (r.method == "PUT" && r.path == "/bkt/left") return FakeResponse{.delay = std::chrono::milliseconds(1500)};
    return FakeResponse{};
  });
  auto late = run_tool({{"-c", config, "flush", "--timeout", "0.3"}});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("kbackend-host: flush: after 0.3 s, still in the spool: storage 'spooled': 1 entries (6 bytes)"),
            std::string::npos)
      << late.err;
  // That run's upload ended before it did: nothing is left.
  auto done = run_tool({{"-c", config, "flush", "--timeout", "30"}});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "every spool is empty\n");

  auto bad = run_tool({{"-c", config, "flush", "--timeout", "soon"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--timeout needs a number of seconds from 0 to 10000000, not 'soon'"), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace kb::test
