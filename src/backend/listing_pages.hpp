#pragma once
// The pages of one listing of a bucket, fetched one at a time, with a guard
// against a server that would make the listing go on for ever.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/client.hpp"
#include "src/s3/xml.hpp"

namespace kb::backend {

// Truncated pages without a single key in a row before the listing is given
// up: a real server moves on long before, a broken one never would.
inline constexpr std::size_t kMaxEmptyPagesInARow = 100;

class ListingPages {
 public:
  // Every name of the bucket when `prefix` is absent or empty.
  ListingPages(std::shared_ptr<s3::Client> client, std::string bucket,
               std::optional<std::string> prefix = std::nullopt)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  // The next page, nothing once the last page was given, or the error that
  // ended the listing; after an error or the end there is no further page.
  asio::awaitable<Result<std::optional<s3::ListPage>>> next();

 private:
  Status check_continuation(const s3::ListPage& page);

  std::shared_ptr<s3::Client> client_;
  std::string bucket_;
  std::optional<std::string> prefix_;
  std::optional<std::string> token_;
  // Hashes, not the tokens: a listing of many pages keeps 8 bytes for each.
  std::unordered_set<std::uint64_t> seen_tokens_;
  std::size_t empty_pages_in_a_row_ = 0;
  bool done_ = false;
};

}  // namespace kb::backend
