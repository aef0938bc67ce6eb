#include "host/cli/safe_text.hpp"

#include <optional>

#include <fmt/format.h>

namespace kb::cli {
namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  std::uint8_t lead = b(0);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if (lead == 0xE0 && b(1) < 0xA0) return 0;
  if (lead == 0xED && b(1) >= 0xA0) return 0;
  if (lead == 0xF0 && b(1) < 0x90) return 0;
  if (lead == 0xF4 && b(1) >= 0x90) return 0;
  return n;
}

bool is_c0_or_del(std::uint8_t c) { return c < 0x20 || c == 0x7F; }
// U+0080..U+009F, encoded as C2 80..C2 9F.
bool is_c1(std::string_view s, std::size_t i, std::size_t n) {
  return n == 2 && static_cast<std::uint8_t>(s[i]) == 0xC2 && static_cast<std::uint8_t>(s[i + 1]) <= 0x9F;
}

std::string byte_escape(std::uint8_t c) { return fmt::format("\\x{:02x}", c); }
std::string c1_escape(std::string_view s, std::size_t i) {
  return fmt::format("\\u{:04x}", static_cast<std::uint8_t>(s[i + 1]));
}

// Writes `text` in runs of bytes that need nothing, and what `escape` gives
// for the rest. `escape` returns the text to write instead of the sequence at
// i (of n bytes, 0 when not UTF-8), or nullopt to keep it.
template <class Escape>
void write_escaped(OutputSink& out, std::string_view text, Escape escape) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {  // the common case needs no look
      ++i;
      continue;
    }
    std::size_t n = utf8_length_at(text, i);
    auto replacement = escape(text, i, n);
    std::size_t step = n == 0 ? 1 : n;
    if (replacement) {
      out.write(text.substr(run, i - run));
      out.write(*replacement);
      run = i + step;
    }
    i += step;
  }
  out.write(text.substr(run));
}

}  // namespace

bool is_printable_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_length_at(s, i);
    if (n == 0) return false;
    auto c = static_cast<std::uint8_t>(s[i]);
    if (n == 1 && is_c0_or_del(c) && c != '\t' && c != '\n' && c != '\r') return false;
    i += n;
  }
  return true;
}

std::string escape_for_terminal(std::string_view text) {
  StringSink out;
  write_escaped(out, text, [](std::string_view s, std::size_t i, std::size_t n) -> std::optional<std::string> {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (n == 0 || (n == 1 && is_c0_or_del(c))) return byte_escape(c);
    if (is_c1(s, i, n)) return c1_escape(s, i);
    return std::nullopt;
  });
  return out.text();
}

void write_terminal_text(OutputSink& out, std::string_view text, std::string_view indent) {
  const std::string line_break = "\n" + std::string(indent);
  write_escaped(out, text, [&](std::string_view s, std::size_t i, std::size_t n) -> std::optional<std::string> {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (n == 1 && c == '\n') return line_break;
    if (n == 1 && c == '\t') return std::nullopt;
    if (n == 0 || (n == 1 && is_c0_or_del(c))) return byte_escape(c);
    if (is_c1(s, i, n)) return c1_escape(s, i);
    return std::nullopt;
  });
}

void write_json_string(OutputSink& out, std::string_view bytes) {
  out.write("\"");
  write_escaped(out, bytes, [](std::string_view s, std::size_t i, std::size_t n) -> std::optional<std::string> {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (n == 0) return "\\ufffd";
    if (n == 1) {
      switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case '\b': return "\\b";
        case '\f': return "\\f";
        default:
          if (is_c0_or_del(c)) return fmt::format("\\u{:04x}", c);
          return std::nullopt;
      }
    }
    if (is_c1(s, i, n)) return c1_escape(s, i);
    return std::nullopt;
  });
  out.write("\"");
}

}  // namespace kb::cli
