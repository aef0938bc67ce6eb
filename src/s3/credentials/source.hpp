#pragma once
// One place credentials may come from (the environment, a file, a metadata
// endpoint, STS): asked for a set, it gives one or says why it has none.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/credentials.hpp"

namespace kb::s3 {

struct TimedCredentials {
  Credentials credentials;
  // None for keys that do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// A process environment, or a table of one in tests.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// The value of `name` unless it is absent or empty, as the SDKs read them.
std::optional<std::string> non_empty(const Environment& env, std::string_view name);

class CredentialsSource {
 public:
  virtual ~CredentialsSource() = default;
  // Short and fixed ("environment", "instance metadata", ...): errors name it.
  virtual std::string_view name() const = 0;
  // The error's text never holds a secret.
  virtual asio::awaitable<Result<TimedCredentials>> fetch() = 0;
};

}  // namespace kb::s3
