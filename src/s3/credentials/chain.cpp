/*
 * Tries credentials sources one after another and stays with the first that answers. That source
 * then serves each later fetch, even one that fails, so the others are not asked again. While none
 * has answered, a fetch starts over from the first source and collects the reason each gave for
 * its error text.
 */
#include "src/s3/credentials/chain.hpp"

#include <fmt/format.h>

#include "src/log/log.hpp"
#include "src/s3/credentials/endpoint_sources.hpp"
#include "src/s3/credentials/static_sources.hpp"

namespace kb::s3 {

std::string_view CredentialsChain::name() const {
  return chosen_ != nullptr ? chosen_->name() : std::string_view("credential chain");
}

asio::awaitable<Result<TimedCredentials>> CredentialsChain::fetch() {
  if (chosen_ != nullptr) co_return co_await chosen_->fetch();
  std::vector<std::string> reasons;
  for (const auto& source : sources_) {
    auto credentials = co_await source->fetch();
    if (credentials) {
      KB_DEBUG(log::client(), "Credentials from the {} (access key {})", source->name(),
               credentials->credentials.access_key_id);
      // From here name() reports this source too. The raw pointer stays good because sources_ owns
      // the object and is not changed after construction.
      chosen_ = source.get();
      co_return credentials;
    }
    KB_DEBUG(log::client(), "No credentials from the {}: {}", source->name(), credentials.error().to_string());
    reasons.push_back(fmt::format("{}: {}", source->name(), credentials.error().to_string()));
  }
  co_return plain_error(fmt::format("No source gave credentials ({})", fmt::join(reasons, "; ")));
}

CredentialsChain standard_chain(Environment env, std::shared_ptr<Transport> transport, ChainOptions options) {
  std::vector<std::unique_ptr<CredentialsSource>> sources;
  sources.push_back(std::make_unique<EnvironmentSource>(env));
  sources.push_back(std::make_unique<WebIdentitySource>(env, transport, options.sts_url, options.region));
  // The last use of the options, so they are moved. WebIdentitySource above takes copies and must
  // be built first, or it would get moved-from strings.
  sources.push_back(std::make_unique<SharedFilesSource>(env, std::move(options.profile), transport,
                                                        StsTarget{std::move(options.sts_url), std::move(options.region)}));
  sources.push_back(std::make_unique<ContainerSource>(env, transport));
  sources.push_back(std::make_unique<InstanceMetadataSource>(env, transport));
  return CredentialsChain(std::move(sources));
}

}  // namespace kb::s3
