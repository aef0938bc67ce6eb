#pragma once
// The standard order of sources: the first that gives credentials is kept,
// and its renewals ask it alone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/s3/credentials/source.hpp"
#include "src/s3/transport.hpp"

namespace kb::s3 {

class CredentialsChain final : public CredentialsSource {
 public:
  explicit CredentialsChain(std::vector<std::unique_ptr<CredentialsSource>> sources)
      : sources_(std::move(sources)) {}
  std::string_view name() const override;
  // Without a chosen source: each in turn; the error names every one and why
  // it gave nothing.
  asio::awaitable<Result<TimedCredentials>> fetch() override;

 private:
  std::vector<std::unique_ptr<CredentialsSource>> sources_;
  CredentialsSource* chosen_ = nullptr;
};

struct ChainOptions {
  std::optional<std::string> profile;
  std::optional<std::string> sts_url;
  std::string region;
};

// environment, web identity, shared files, container endpoint, instance metadata.
CredentialsChain standard_chain(Environment env, std::shared_ptr<Transport> transport, ChainOptions options);

}  // namespace kb::s3
