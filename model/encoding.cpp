/*
 * Splits encoding text into a table number plus leftover suffix, and joins the two again. Parsing
 * and printing share one table, so `to_string` gives back the text that `parse` received.
 */
#include "model/encoding.hpp"

#include <array>
#include <utility>

namespace kb {
namespace {

// Indexed by the member's number; parsing walks it from 1 upwards.
constexpr std::array<std::string_view, 21> kKnownEncodingTexts = {
    "",
    "application/octet-stream",
    "application/custom",
    "text/plain",
    "application/properties",
    "application/json",
    "application/sql",
    "application/integer",
    "application/float",
    "application/xml",
    "application/xhtml+xml",
    "application/x-www-form-urlencoded",
    "text/json",
    "text/html",
    "text/xml",
    "text/css",
    "text/csv",
    "text/javascript",
    "image/jpeg",
    "image/png",
    "image/gif",
};

}  // namespace

// A value past the table gives an empty view instead of reading out of bounds.
std::string_view known_encoding_text(KnownEncoding e) noexcept {
  auto i = static_cast<std::size_t>(e);
  return i < kKnownEncodingTexts.size() ? kKnownEncodingTexts[i] : std::string_view{};
}

Encoding Encoding::parse(std::string s) {
  // Starts at 1 because the empty text at 0 would prefix everything. `text/plain;x` matches at 3
  // and keeps `;x` as its suffix.
  for (std::size_t i = 1; i < kKnownEncodingTexts.size(); ++i) {
    std::string_view text = kKnownEncodingTexts[i];
    if (!s.starts_with(text)) continue;
    auto prefix = static_cast<KnownEncoding>(i);
    if (s.size() == text.size()) return Encoding(prefix);
    s.erase(0, text.size());
    return Encoding(prefix, std::move(s));
  }
  // Empty input stores no suffix, since `==` treats an absent suffix and an empty one as
  // different.
  if (s.empty()) return Encoding(KnownEncoding::Empty);
  return Encoding(KnownEncoding::Empty, std::move(s));
}

std::optional<std::string_view> Encoding::suffix() const noexcept {
  if (const auto* owned = std::get_if<std::string>(&suffix_)) return std::string_view(*owned);
  if (const auto* fixed = std::get_if<std::string_view>(&suffix_)) return *fixed;
  return std::nullopt;
}

std::string Encoding::to_string() const {
  std::string out(known_encoding_text(prefix_));
  if (auto s = suffix()) out += *s;
  return out;
}

}  // namespace kb
