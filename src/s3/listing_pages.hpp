#pragma once
// The pages of one listing of a bucket, fetched one at a time, with guards
// against a server that would make the listing go on for ever: a token sent
// before, a truncated page without a token, and a run of pages that bring no
// name not seen before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/client.hpp"
#include "src/s3/xml.hpp"

namespace kb::s3 {

// Truncated pages in a row without a name not seen before, before the
// listing is given up: a real server moves on long before, a broken one
// never would.
inline constexpr std::size_t kMaxEmptyPagesInARow = 100;

// The names that the listings of one query or one teardown have brought,
// shared by them all, so that each name is handed on once whatever the page,
// the prefix or the order it comes in. Digests, not the names: 128 bits of
// each name's SHA-256, so the memory per name does not grow with its length
// and two names never pass for one in practice. Safe to share between threads.
class SeenNames {
 public:
  // True the first time `name` is given.
  bool first_sighting(std::string_view name);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  struct Digest {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d.low); }
  };
  std::unordered_set<Digest, DigestHash> digests_;
};

class ListingPages {
 public:
  // Every name of the bucket when `prefix` is absent or empty. Listings that
  // share `seen` hand on each name once between them; without one, the
  // listing keeps its own.
  ListingPages(std::shared_ptr<Client> client, std::string bucket,
               std::optional<std::string> prefix = std::nullopt,
               std::shared_ptr<SeenNames> seen = nullptr)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
        seen_(seen ? std::move(seen) : std::make_shared<SeenNames>()) {}

  // The next page without the entries whose names were handed on before,
  // nothing once the last page was given, or the error that ended the
  // listing; after an error or the end there is no further page. Entries
  // without a name stay, for the caller to skip or count.
  asio::awaitable<Result<std::optional<ListPage>>> next();

 private:
  Status check_continuation(const ListPage& page, bool brought_new_names);

  std::shared_ptr<Client> client_;
  std::string bucket_;
  std::optional<std::string> prefix_;
  std::shared_ptr<SeenNames> seen_;
  std::optional<std::string> token_;
  // Hashes, not the tokens: a listing of many pages keeps 8 bytes for each.
  std::unordered_set<std::uint64_t> seen_tokens_;
  std::size_t empty_pages_in_a_row_ = 0;
  bool done_ = false;
};

}  // namespace kb::s3
