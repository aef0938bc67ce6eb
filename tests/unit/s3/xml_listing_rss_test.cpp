// Peak memory of 33 listings at once whose pages are hostile, all empty
// elements: of 16 MiB each (refused at the bound), and each just within the
// bound, as a query's listings of its prefixes may meet them. A
// measurement, not a timed check: disabled by default, run with
//   build/tests/kb_unit_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='XmlListingRss.*'
// The scripted server runs in a child process, so that its copies of the
// pages are not counted.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "src/s3/client.hpp"
#include "src/s3/xml.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/peak_rss.hpp"

namespace kb::s3 {
namespace {

constexpr std::size_t kListings = 33;

std::string hostile_page(std::size_t bytes) {
  std::string page = "<ListBucketResult>";
  const std::string end = "</ListBucketResult>";
  while (page.size() + 4 + end.size() <= bytes) page += "<a/>";
  return page + end;
}

// A child process serving the page to every request; its port, or 0.
struct ServerProcess {
  pid_t pid = -1;
  std::uint16_t port = 0;
  explicit ServerProcess(std::size_t page_bytes) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      test::FakeStoreServer server;
      server.set_handler([page = hostile_page(page_bytes)](const test::RecordedRequest&) {
        return test::FakeResponse{200, {}, page};
      });
      const std::uint16_t p = server.port();
      (void)!write(fds[1], &p, sizeof p);
      close(fds[1]);
      for (;;) pause();
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    close(fds[0]);
  }
  ~ServerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(XmlListingRss, DISABLED_ThirtyThreeHostilePagesAtOnce) {
  if (!test::kPeakRssReflectsBuffers) GTEST_SKIP() << "a sanitizer's shadow memory hides what is buffered";
  for (const std::size_t page_bytes : {std::size_t{16} << 20, kMaxXmlBodyBytes}) {
    SCOPED_TRACE(page_bytes);
    ServerProcess server(page_bytes);
    ASSERT_NE(server.port, 0) << "the server process did not start";
    ClientSettings settings;
    settings.retry.max_attempts = 1;
    auto client = Client::create(Credentials{"AKIDEXAMPLE", SecretString("secret"), std::nullopt, "test"},
                                 std::string("us-east-1"), fmt::format("http://127.0.0.1:{}", server.port),
                                 nullptr, settings);
    ASSERT_TRUE(client) << client.error().to_string();

    ASSERT_TRUE(test::reset_peak_rss()) << "the kernel does not let the peak be reset";
    const std::size_t before = test::current_rss_bytes();
    const auto started = std::chrono::steady_clock::now();
    {
      asio::thread_pool pool(4);
      std::vector<std::future<Result<ListPage>>> pages;
      for (std::size_t i = 0; i < kListings; ++i) {
        pages.push_back(asio::co_spawn(
            pool, (*client)->list_objects_v2("b", std::nullopt, fmt::format("p{}/", i)), asio::use_future));
      }
      for (auto& page : pages) {
        auto got = page.get();
        if (page_bytes > kMaxXmlBodyBytes) {
          ASSERT_FALSE(got) << "a page over the bound was read";
        } else {
          ASSERT_TRUE(got) << got.error().to_string();
          EXPECT_TRUE(got->contents.empty());
        }
      }
      pool.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t growth = test::peak_rss_growth_since(before);
    RecordProperty(fmt::format("peak rss growth MB, pages of {} bytes", page_bytes), std::to_string(growth / 1'000'000));
    std::printf("%zu listings of %zu-byte pages: peak RSS grew by %.1f MB in %.2f s\n", kListings, page_bytes,
                growth / 1e6, seconds);
    EXPECT_LT(growth, std::size_t{200'000'000});
  }
}

}  // namespace
}  // namespace kb::s3
