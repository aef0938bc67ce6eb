#pragma once
// A storage built in this process on a scripted fake server: bucket "bkt",
// strip_prefix "demo", key expression demo/**.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host_runtime.hpp"
#include "host/interface.hpp"
#include "tests/support/fake_s3_server.hpp"

namespace kb::test {

class StorageOnFakeServerTest : public ::testing::Test {
 protected:
  // `properties` are added to the storage's volume properties; call it
  // through ASSERT_NO_FATAL_FAILURE, as a failed creation ends the test.
  void create(const nlohmann::json& properties = nlohmann::json::object());
  void TearDown() override { storage.reset(); }

  FakeStoreServer server;
  // Where the storage sends its requests: the server's endpoint when empty.
  std::string endpoint;
  // Each request's deadline, retries included; tests of a store that does
  // not answer shorten it.
  std::chrono::milliseconds request_deadline{30'000};
  host::HostRuntime host;
  std::unique_ptr<host::Storage> storage;
};

}  // namespace kb::test
