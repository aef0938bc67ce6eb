// application/x-www-form-urlencoded parsing as the URL standard defines it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/selector.hpp"

namespace kb {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space first, so an escaped "%2B" stays a plus sign; a '%' not
// followed by two hex digits is kept as it is.
std::string plus_and_percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    int hi = -1;
    int lo = -1;
    if (c == '%' && i + 2 < in.size()) {
      hi = hex_value(in[i + 1]);
      lo = hex_value(in[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The URL standard decodes the bytes as UTF-8 without BOM handling: valid
// sequences are kept, each maximal invalid subpart becomes U+FFFD.
std::string utf8_decode_lossy(std::string in) {
  std::string out;
  std::size_t needed = 0;
  std::size_t seq_start = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  bool clean = true;
  for (std::size_t i = 0; i < in.size();) {
    auto byte = static_cast<std::uint8_t>(in[i]);
    if (needed == 0) {
      seq_start = i;
      ++i;
      if (byte <= 0x7F) {
        if (!clean) out += static_cast<char>(byte);
        continue;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
      } else {
        if (clean) out.assign(in, 0, seq_start), clean = false;
        out += kReplacementCharacter;
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      // The byte is not consumed: it may start the next sequence.
      if (clean) out.assign(in, 0, seq_start), clean = false;
      out += kReplacementCharacter;
      needed = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    ++i;
    if (i - seq_start == needed + 1) {
      if (!clean) out.append(in, seq_start, i - seq_start);
      needed = 0;
    }
  }
  if (needed != 0) {
    if (clean) out.assign(in, 0, seq_start), clean = false;
    out += kReplacementCharacter;
  }
  return clean ? std::move(in) : std::move(out);
}

std::string decode_component(std::string_view in) {
  return utf8_decode_lossy(plus_and_percent_decode(in));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (true) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      pairs.emplace_back(decode_component(name), decode_component(value));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace kb
