#include "src/s3/listing_pages.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "src/s3/hashing.hpp"

namespace kb::s3 {

bool SeenNames::first_sighting(std::string_view name) {
  const Sha256 sha = sha256(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  Digest digest;
  std::memcpy(&digest.high, sha.data(), sizeof digest.high);
  std::memcpy(&digest.low, sha.data() + sizeof digest.high, sizeof digest.low);
  std::lock_guard lock(mutex_);
  return digests_.insert(digest).second;
}

std::size_t SeenNames::size() const {
  std::lock_guard lock(mutex_);
  return digests_.size();
}

Status ListingPages::check_continuation(const ListPage& page, bool brought_new_names) {
  if (!page.next_continuation_token || page.next_continuation_token->empty()) {
    return KB_FAIL("Listing of bucket '{}' is truncated but brings no continuation token", bucket_);
  }
  const std::string& token = *page.next_continuation_token;
  if (!seen_tokens_.insert(std::hash<std::string_view>{}(token)).second) {
    return KB_FAIL("Listing of bucket '{}' loops: continuation token {:?} was sent before", bucket_,
                   token.substr(0, 128));
  }
  // Names seen before are no progress: a server that sends the same names
  // under fresh tokens would keep the listing going for ever.
  empty_pages_in_a_row_ = brought_new_names ? 0 : empty_pages_in_a_row_ + 1;
  if (empty_pages_in_a_row_ >= kMaxEmptyPagesInARow) {
    return KB_FAIL("Listing of bucket '{}' brought {} truncated pages in a row without a key not listed before",
                   bucket_, empty_pages_in_a_row_);
  }
  return Status{};
}

asio::awaitable<Result<std::optional<ListPage>>> ListingPages::next() {
  if (done_) co_return std::optional<ListPage>{};
  // Ended unless this page proves it can go on.
  done_ = true;
  auto page = co_await client_->list_objects_v2(bucket_, std::move(token_), prefix_);
  KB_CO_TRY(page);
  // Not sorted, as some stores list out of order: each name is looked up.
  std::erase_if(page->contents, [this](const ListedObject& o) {
    return o.key && !seen_->first_sighting(*o.key);
  });
  const bool brought_new_names =
      std::any_of(page->contents.begin(), page->contents.end(), [](const ListedObject& o) { return o.key.has_value(); });
  if (page->is_truncated) {
    Status go_on = check_continuation(*page, brought_new_names);
    KB_CO_TRY(go_on);
    token_ = std::move(page->next_continuation_token);
    done_ = false;
  }
  co_return std::optional<ListPage>(std::move(*page));
}

}  // namespace kb::s3
