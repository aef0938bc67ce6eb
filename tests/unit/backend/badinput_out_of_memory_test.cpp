// Every allocation on the calling thread failing in turn, as it may under a
// memory limit: the operations the host calls end with a result each time, a
// volume or storage or an error, and never let an exception through (which
// would abort the host).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "model/queryable.hpp"
#include "src/backend/volume.hpp"
#include "src/backend/exception_guard.hpp"
#include "tests/support/allocation_counter.hpp"
#include "tests/support/fake_s3_server.hpp"
#include "tests/support/storage_config.hpp"

namespace kb {
namespace {

using nlohmann::json;

// Releasing a JSON tree allocates its own small work list, inside a
// destructor where no caller can catch a failure; storage creation releases
// such trees, so its sweep fails only allocations from this size up.
constexpr std::size_t kGuardableSize = 128;

// Each sweep stops once an allocation number is no longer reached; this only
// bounds a runaway loop.
constexpr std::size_t kMaxAllocations = 100'000;

host::VolumeConfig volume_config(json properties) {
  host::VolumeConfig c;
  c.name = "s3";
  c.properties = std::move(properties);
  return c;
}

// Runs `pending` to its end on this thread, with its allocation `nth` failing
// when given, so that the failing allocation is one of its own. `fired` tells
// whether that allocation was reached.
template <class T>
std::optional<Result<T>> run_here(host::Pending<T> pending, std::optional<std::size_t> nth = {},
                                  bool* fired = nullptr, std::size_t min_size = 0) {
  asio::io_context context;
  std::optional<Result<T>> out;
  bool threw = false;
  asio::co_spawn(context, std::move(pending), [&](std::exception_ptr e, Result<T> r) {
    if (e) {
      threw = true;
    } else {
      out.emplace(std::move(r));
    }
  });
  if (nth) {
    test_support::AllocationFailure failure(*nth, min_size);
    context.run();
    if (fired != nullptr) *fired = failure.fired();
  } else {
    context.run();
  }
  EXPECT_FALSE(threw) << "an exception left the operation";
  return out;
}

TEST(BadInputOutOfMemory, VolumeCreationEndsInAResultWhicheverAllocationFails) {
  const std::string roots = std::string(KB_TEST_DATA_DIR) + "/tls/two_roots.pem";
  const json properties = {{"url", "http://127.0.0.1:9"},
                           {"region", "eu-west-1"},
                           {"tls", {{"root_ca_certificate", roots}}}};
  std::size_t out_of_memory = 0;
  std::size_t n = 0;
  for (; n < kMaxAllocations; ++n) {
    Result<std::unique_ptr<host::Volume>> volume = plain_error("not run");
    host::VolumeConfig config = volume_config(properties);
    bool fired = false;
    {
      test_support::AllocationFailure failure(n);
      volume = backend::create_volume(std::move(config));
      fired = failure.fired();
    }
    if (!fired) {
      ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
      break;
    }
    if (!volume) {
      const std::string text = volume.error().to_string();
      EXPECT_NE(text.find("out of memory"), std::string::npos) << "allocation " << n << ": " << text;
      out_of_memory += 1;
    }
  }
  EXPECT_LT(n, kMaxAllocations);
  EXPECT_GT(out_of_memory, 0u);
}

TEST(BadInputOutOfMemory, StorageCreationEndsInAResultWhicheverAllocationFails) {
  test::FakeStoreServer server;  // answers every request with 200
  auto volume = backend::create_volume(volume_config({{"url", server.endpoint()}, {"region", "us-east-1"}}));
  ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
  const json cfg = {{"bucket", "kb-oom"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
  std::size_t failed = 0;
  std::size_t n = 0;
  for (; n < kMaxAllocations; ++n) {
    bool fired = false;
    auto storage = run_here(
        (*volume)->create_storage(test::make_storage_config("demo/**", cfg, "demo")), n, &fired,
        kGuardableSize);
    if (!storage) break;  // the exception was reported by run_here
    if (!fired) {
      ASSERT_TRUE(storage->has_value()) << storage->error().to_string();
      break;
    }
    if (!storage->has_value()) failed += 1;
  }
  EXPECT_LT(n, kMaxAllocations);
  EXPECT_GT(failed, 0u);
}

// Calling the operation itself allocates the frames of its coroutines, in
// the host's call and before any guard inside them runs: each such failure
// must come back as the operation's error, not leave the call.
template <class MakeArgs, class Call>
void sweep_the_call(MakeArgs make_args, Call call) {
  std::size_t out_of_memory = 0;
  std::size_t n = 0;
  for (; n < kMaxAllocations; ++n) {
    auto args = make_args();
    std::optional<decltype(call(std::move(args)))> pending;
    bool threw = false;
    bool fired = false;
    {
      test_support::AllocationFailure failure(n, 0, /*frames_too=*/true);
      try {
        pending.emplace(call(std::move(args)));
      } catch (...) {
        threw = true;
      }
      fired = failure.fired();
    }
    if (!fired) break;
    EXPECT_FALSE(threw) << "allocation " << n << " of the call let an exception reach the host";
    if (!pending) continue;
    auto outcome = run_here(std::move(*pending));
    ASSERT_TRUE(outcome.has_value());
    if (!outcome->has_value()) {
      const std::string text = outcome->error().to_string();
      EXPECT_NE(text.find("out of memory"), std::string::npos) << "allocation " << n << ": " << text;
      out_of_memory += 1;
    }
  }
  EXPECT_LT(n, kMaxAllocations);
  EXPECT_GT(out_of_memory, 0u) << "no allocation of the call failed";
}

TEST(BadInputOutOfMemory, AFrameThatCannotBeAllocatedInTheHostsCallIsTheOperationsError) {
  test::FakeStoreServer server;  // answers every request with 200
  auto volume = backend::create_volume(volume_config({{"url", server.endpoint()}, {"region", "us-east-1"}}));
  ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
  const json cfg = {{"bucket", "kb-oom"}, {"private", {{"access_key", "AK"}, {"secret_key", "SK"}}}};
  auto storage_config = [&] { return test::make_storage_config("demo/**", cfg, "demo"); };
  auto created = run_here((*volume)->create_storage(storage_config()));
  ASSERT_TRUE(created && created->has_value());
  host::Storage& storage = ***created;
  asio::io_context replies;

  {
    SCOPED_TRACE("create_storage");
    sweep_the_call(storage_config, [&](host::StorageConfig c) { return (*volume)->create_storage(std::move(c)); });
  }
  {
    SCOPED_TRACE("on_sample");
    sweep_the_call([] { return Sample{*KeyExpr::try_from("demo/a"), Value::from_bytes({'v'}), SampleKind::Put,
                                      std::nullopt}; },
                   [&](Sample s) { return storage.on_sample(std::move(s)); });
  }
  {
    SCOPED_TRACE("on_query");
    sweep_the_call(
        [&] {
          auto [sender, channel] = make_reply_channel(replies.get_executor(), 8);
          return Query{*KeyExpr::try_from("other/a"), "", std::nullopt, sender, nullptr};
        },
        [&](Query q) { return storage.on_query(std::move(q)); });
  }
  {
    SCOPED_TRACE("get_all_entries");
    sweep_the_call([] { return 0; }, [&](int) { return storage.get_all_entries(); });
  }
}

// The guard itself: what each kind of exception becomes.
TEST(BadInputOutOfMemory, GuardTurnsEachExceptionIntoItsError) {
  struct Case {
    std::exception_ptr thrown;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), "Query failed: out of memory"},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), "Query failed: disk on fire"},
      {std::make_exception_ptr(42), "Query failed: unknown exception"},
  };
  for (const auto& c : cases) {
    auto throwing = [](std::exception_ptr e) -> host::Pending<void> {
      std::rethrow_exception(e);
      co_return Status{};
    };
    auto result = run_here(backend::guarded(throwing(c.thrown), "Query"));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const ZError* z = result->error().as<ZError>();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->message, c.text);
  }
}

}  // namespace
}  // namespace kb
