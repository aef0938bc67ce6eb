/*
 * Walks a truncated listing by handing each page's continuation token to the next request. Before
 * a page is returned its token is checked, and any failure leaves the listing ended, because it
 * counts as done until a page proves otherwise.
 */
#include "src/backend/listing_pages.hpp"

#include <functional>
#include <string_view>

namespace kb::backend {

Status ListingPages::check_continuation(const s3::ListPage& page) {
  if (!page.next_continuation_token || page.next_continuation_token->empty()) {
    return KB_FAIL("Listing of bucket '{}' is truncated but brings no continuation token", bucket_);
  }
  const std::string& token = *page.next_continuation_token;
  if (!seen_tokens_.insert(std::hash<std::string_view>{}(token)).second) {
    return KB_FAIL("Listing of bucket '{}' loops: continuation token {:?} was sent before", bucket_,
                   token.substr(0, 128));
  }
  // One page with a key starts the count anew: 99 empty pages, one key and 99 more empty pages
  // pass, while the 100th empty page in a row fails.
  empty_pages_in_a_row_ = page.contents.empty() ? empty_pages_in_a_row_ + 1 : 0;
  if (empty_pages_in_a_row_ >= kMaxEmptyPagesInARow) {
    return KB_FAIL("Listing of bucket '{}' brought {} truncated pages in a row without a key",
                   bucket_, empty_pages_in_a_row_);
  }
  return Status{};
}

asio::awaitable<Result<std::optional<s3::ListPage>>> ListingPages::next() {
  if (done_) co_return std::optional<s3::ListPage>{};
  // Ended unless this page proves it can go on.
  done_ = true;
  auto page = co_await client_->list_objects_v2(bucket_, std::move(token_), prefix_);
  KB_CO_TRY(page);
  if (page->is_truncated) {
    // Checked before the token is moved out of the page; a page that fails is not handed out, so
    // its keys are dropped with the error.
    Status go_on = check_continuation(*page);
    KB_CO_TRY(go_on);
    token_ = std::move(page->next_continuation_token);
    done_ = false;
  }
  co_return std::optional<s3::ListPage>(std::move(*page));
}

}  // namespace kb::backend
