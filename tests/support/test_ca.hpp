#pragma once
// A certificate authority made at test time with the openssl tool, and a
// server certificate it signs for 127.0.0.1 and localhost.

#include <filesystem>
#include <string>
#include <utility>

#include "model/zresult.hpp"

namespace kb::test {

struct TestCa {
  std::filesystem::path dir;  // removed with the object
  std::filesystem::path ca_cert, server_cert, server_key;
  std::string ca_pem;  // contents of ca_cert

  TestCa() = default;
  TestCa(TestCa&& o) noexcept
      : dir(std::exchange(o.dir, {})), ca_cert(std::move(o.ca_cert)),
        server_cert(std::move(o.server_cert)), server_key(std::move(o.server_key)),
        ca_pem(std::move(o.ca_pem)) {}
  TestCa& operator=(TestCa&&) = delete;
  ~TestCa();
};

// `name` tells the folder apart when a test makes several authorities.
Result<TestCa> make_test_ca(const std::string& name);

}  // namespace kb::test
