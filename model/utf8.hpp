#pragma once
// UTF-8 as the Unicode standard defines it: shortest forms only, no
// surrogates, nothing past U+10FFFF. The one decoder and encoder of the tree.

#include <cstddef>
#include <string>
#include <string_view>

namespace kb::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// A Unicode scalar value: a code point that is not a surrogate.
constexpr bool is_scalar_value(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

struct Decoded {
  char32_t code_point;  // kReplacementCharacter when not valid
  std::size_t length;   // bytes taken, 1 to 4
  bool valid;
};

// The character that starts `bytes` (not empty). Bytes that are not UTF-8
// give `valid` false and, as `length`, their maximal subpart (1 to 3 bytes:
// the lead and the continuation bytes that could still have been right), so
// that a decoder that goes on after it replaces as the standard recommends.
Decoded decode(std::string_view bytes);

// The encoding of `cp`; one that is not a scalar value appends U+FFFD.
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view bytes);

}  // namespace kb::utf8
