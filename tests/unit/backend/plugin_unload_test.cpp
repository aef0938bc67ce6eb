// A host that unloads the plug-in while a teardown still runs, and then
// goes on: the teardown's code stays in the process until it ends.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "host/host_runtime.hpp"
#include "host/loader.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/storage_config.hpp"
#include "tests/support/test_data.hpp"

namespace kb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Outcome { kTeardownEndedAfterTheUnload = 0, kUnloadWaited = 2, kTeardownNeverEnded = 3, kSetUpFailed = 4 };

template <class F>
bool within(std::chrono::milliseconds bound, F condition) {
  const auto until = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs in a child process of its own: the library is loaded there only.
[[noreturn]] void unload_during_a_teardown() {
  test::FakeStoreServer server;
  std::atomic<bool> listed{false};
  std::atomic<bool> bucket_deleted{false};
  const std::string empty_page = test::read_test_data("s3-xml/list-objects-v2-empty.xml");
  server.set_handler([&](const test::RecordedRequest& r) {
    if (r.method == "GET") {
      listed = true;
      // Slow enough that the unload comes while the teardown waits.
      return test::FakeResponse{200, {{"Content-Type", "application/xml"}}, empty_page, test::Fault::None, 1500ms};
    }
    if (r.method == "DELETE") bucket_deleted = true;
    return test::FakeResponse{r.method == "DELETE" ? 204 : 200};
  });

  std::optional<host::PluginLibrary> library;
  {
    auto opened = host::PluginLibrary::open(KB_PLUGIN_PATH);
    if (!opened) _exit(kSetUpFailed);
    library.emplace(std::move(*opened));
  }
  {
    host::VolumeConfig volume_config{.name = "s3"};
    volume_config.properties = {{"url", server.endpoint()}, {"region", "us-east-1"}};
    auto volume = library->create_volume()(std::move(volume_config));
    if (!volume) _exit(kSetUpFailed);
    host::HostRuntime runtime;
    auto storage = runtime.run((*volume)->create_storage(test::make_storage_config(
        "demo/**",
        {{"bucket", "bkt"}, {"on_closure", "destroy_bucket"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}},
        "demo")));
    if (!storage) _exit(kSetUpFailed);
    storage->reset();  // starts the teardown
  }
  if (!within(10s, [&] { return listed.load(); })) _exit(kTeardownNeverEnded);

  const auto unloading = Clock::now();
  library.reset();  // dlclose, as a router unloading the plug-in does
  if (Clock::now() - unloading > 1s || bucket_deleted) _exit(kUnloadWaited);

  // The host goes on while the teardown's code runs to its end.
  if (!within(20s, [&] { return bucket_deleted.load(); })) _exit(kTeardownNeverEnded);
  std::this_thread::sleep_for(300ms);
  _exit(kTeardownEndedAfterTheUnload);
}

TEST(PluginUnload, ATeardownThatOutlivesTheUnloadRunsToItsEndInAHostThatGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A crash (the code unmapped under the teardown) ends the child by a signal.
  EXPECT_EXIT(unload_during_a_teardown(), ::testing::ExitedWithCode(kTeardownEndedAfterTheUnload), "");
}

}  // namespace
}  // namespace kb
