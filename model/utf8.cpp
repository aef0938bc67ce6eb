/*
 * Converts between UTF-8 bytes and code points. `decode` takes one character and reports how far
 * to advance, `is_valid` repeats it to the end of the text, and `append` does the reverse for one
 * code point.
 */
#include "model/utf8.hpp"

#include <cstdint>

namespace kb::utf8 {

Decoded decode(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  constexpr Decoded kNotUtf8{kReplacementCharacter, 1, false};
  // The well-formed sequences of the standard's table: the lead gives the
  // length and the range of the second byte (which rules out overlong
  // forms, surrogates and code points past U+10FFFF); later bytes are 80..BF.
  std::size_t n = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kNotUtf8;
  }
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
  // 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // Cut-off input: E2 82 alone gives length 2, the bytes that were right so far.
    if (k >= bytes.size()) return {kReplacementCharacter, k, false};
    const auto b = static_cast<std::uint8_t>(bytes[k]);
    if (b < low || b > high) return {kReplacementCharacter, k, false};
    // The narrowed range holds for the second byte only.
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

void append(std::string& out, char32_t cp) {
  // Keeps surrogates and values past U+10FFFF out of the output; they become EF BF BD.
  if (!is_scalar_value(cp)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII bytes skip the full decoder; empty text counts as valid.
    if (static_cast<std::uint8_t>(bytes[0]) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

}  // namespace kb::utf8
