// The tool SIGKILLed while its spool holds puts for a store that is away:
// started again with the same configuration once the store is back, it
// finds the spool and uploads every put it had acknowledged.

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_plugin_fixture.hpp"
#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using namespace std::chrono_literals;

// Kills the tool while puts it has acknowledged are still waiting in its spool, then checks that a
// second run delivers them. The tool reaches the store through a proxy that can refuse
// connections, while the test looks at the bucket directly. Acknowledgements are taken from the
// killed run's stdout and compared with the objects found after a flush. Values are computed from
// the key's number, so they can be recomputed at the end: 3 gives value-3-757, since 3 * 7919 =
// 23757.
std::string value_of(int i) { return fmt::format("value-{}-{}", i, i * 7919 % 1000); }

// The keys of the "STORAGE: inserted KEY (SIZE, ENCODING)" lines the tool printed.
std::set<std::string> acknowledged_keys(const std::string& out) {
  std::set<std::string> keys;
  std::istringstream lines(out);
  // The mark starts with the storage's name in the configuration below, so the two must change
  // together. From "spooled: inserted demo/k7 (11 bytes, text/plain)" the text up to the next
  // space, demo/k7, is kept.
  const std::string mark = "spooled: inserted ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(mark)) keys.insert(line.substr(mark.size(), line.find(' ', mark.size()) - mark.size()));
  }
  return keys;
}

TEST(SpoolCrash, ToolKilledWhileEntriesWaitForAnAbsentStoreLosesNoAcknowledgedPut) {
  KB_REQUIRE_LOCAL_S3(s3);
  FaultProxy proxy(s3.endpoint);
  TempDir dir;
  const std::string bucket = unique_bucket("spool-kill");
  // Both runs read this one file, so the second looks for the spool at the path where the first
  // left it.
  const nlohmann::json config = {
      {"volumes", {{"s3", {{"url", proxy.endpoint()}, {"region", "default"}}}}},
      {"storages",
       {{"spooled",
         {{"key_expr", "demo/**"},
          {"strip_prefix", "demo"},
          {"volume",
           {{"id", "s3"},
            {"bucket", bucket},
            {"reuse_bucket", true},
            {"spool", {{"path", dir.path() + "/spool"}, {"max_bytes", 100'000'000}}},
            {"private", {{"access_key", s3.access_key}, {"secret_key", s3.secret_key}}}}}}}}}};
  const std::string config_file = dir.write("spooled.json5", config.dump());
  constexpr int kPuts = 3000;
  std::string lines;
  for (int i = 0; i < kPuts; ++i) lines += fmt::format("put demo/k{} {}\n", i, value_of(i));

  // run_program returns only once the process has ended, so it needs its own thread while the test
  // watches the bucket. launch::async matters: a deferred task would not start before get().
  auto killed = std::async(std::launch::async, [&] {
    return run_program("/usr/bin/timeout", {.args = {"-s", "KILL", "6", KB_HOST_TOOL_PATH, "-c", config_file, "shell"},
                                            .stdin_text = lines});
  });
  // Once its bucket exists, the tool is putting: the store goes away under it.
  PluginFixture plugin(s3);
  // The limit keeps the loop from spinning forever if the bucket never appears.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!plugin.object_names(bucket) && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  proxy.set_fault(ProxyFault::refuse());
  ToolRun run = killed.get();
  // timeout reports 137 when it had to send SIGKILL; a tool that ended by itself would give its
  // own exit code instead.
  EXPECT_EQ(run.exit_code, 128 + 9) << run.err;
  const std::set<std::string> acked = acknowledged_keys(run.out);
  ASSERT_FALSE(acked.empty()) << run.err;
  auto before = plugin.object_names(bucket);
  ASSERT_TRUE(before) << before.error().to_string();
  // Fewer objects than acknowledgements proves that some puts existed only in the spool, without
  // which the rest would show nothing.
  EXPECT_LT(before->size(), acked.size()) << "nothing waited in the spool when the tool was killed";

  // The store must be reachable again before the flush, which otherwise could not empty the spool.
  proxy.set_fault(ProxyFault::pass_through());
  ToolRun flushed = run_tool({.args = {"-c", config_file, "flush", "--timeout", "120"}});
  ASSERT_EQ(flushed.exit_code, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "every spool is empty\n");

  StorageOptions direct;
  // Reads back through a storage with no spool configured, so the replies come from the bucket.
  direct.properties = {{"reuse_bucket", true}};
  auto storage = plugin.create_storage(bucket, direct);
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto replies = plugin.query(**storage, "demo/*");
  ASSERT_TRUE(replies) << replies.error().to_string();
  std::map<std::string, std::string> stored;
  for (const auto& s : *replies) stored[std::string(s.key_expr.as_str())] = payload_text(s);
  std::size_t missing = 0;
  for (const auto& key : acked) {
    const int i = std::stoi(key.substr(std::string("demo/k").size()));
    auto it = stored.find(key);
    // Adds one for a key that is absent or holds another value. Stored keys without an
    // acknowledgement are not counted, since the kill can fall between accepting a put and
    // printing its line.
    missing += it == stored.end() || it->second != value_of(i);
  }
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged, " << stored.size() << " stored";
  storage->reset();
}

}  // namespace
}  // namespace kb::test
