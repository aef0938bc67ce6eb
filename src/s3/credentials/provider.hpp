#pragma once
// What the request runner asks for the credentials of each attempt: fixed
// keys, or a source's temporary ones, renewed in the background a few
// minutes before they expire while requests go on with the current ones.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "model/zresult.hpp"
#include "src/s3/credentials.hpp"
#include "src/s3/credentials/source.hpp"

namespace kb::s3 {

using SharedCredentials = std::shared_ptr<const Credentials>;

class CredentialsProvider {
 public:
  static std::shared_ptr<CredentialsProvider> fixed(Credentials credentials);
  // Renewals run on `renewals`, which the source's fetch must not block (its
  // requests go through a transport); without one, on a thread of the
  // provider's own. A renewal in flight at release ends there, within its
  // endpoint's time-out, and changes nothing any more.
  static std::shared_ptr<CredentialsProvider> renewing(std::unique_ptr<CredentialsSource> source,
                                                       asio::any_io_executor renewals = {});
  ~CredentialsProvider();
  CredentialsProvider(const CredentialsProvider&) = delete;
  CredentialsProvider& operator=(const CredentialsProvider&) = delete;

  // Valid credentials; waits only when there are none yet or they expired.
  // The error names the source and its last failure.
  asio::awaitable<Result<SharedCredentials>> current();
  // The same when that needs no wait (null otherwise), without the cost of a
  // coroutine: what nearly every attempt finds.
  SharedCredentials at_hand();
  // The store refused `rejected` as expired or invalid: renew unless that
  // already happened since, and wait for it.
  asio::awaitable<void> renew_rejected(SharedCredentials rejected);
  bool renewable() const noexcept { return state_ != nullptr; }

  struct State;

 private:
  CredentialsProvider() = default;
  SharedCredentials fixed_;
  std::shared_ptr<State> state_;
  // Where renewals run, apart from the host's threads.
  asio::any_io_executor renewals_;
  // The thread of a provider given no executor; renewals_ is its executor.
  std::unique_ptr<asio::thread_pool> pool_;
};

// How long before expiry a renewal starts: five minutes as the SDKs keep,
// less for credentials that live shorter than ten.
std::chrono::system_clock::duration renewal_margin(std::chrono::system_clock::duration lifetime);

}  // namespace kb::s3
