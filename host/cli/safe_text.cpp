#include "host/cli/safe_text.hpp"

#include <optional>

#include <fmt/format.h>

#include "model/utf8.hpp"

namespace kb::cli {
namespace {

bool is_c0_or_del(char32_t c) { return c < 0x20 || c == 0x7F; }
bool is_c1(char32_t c) { return c >= 0x80 && c <= 0x9F; }
// Characters that change how the rest of a line is shown: the bidirectional
// controls (which can turn a key around on screen) and the line and
// paragraph separators (which a terminal or an editor may break at).
bool is_reordering_or_separator(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string byte_escape(char c) { return fmt::format("\\x{:02x}", static_cast<std::uint8_t>(c)); }
std::string code_point_escape(char32_t c) { return fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c)); }

// What the terminal forms write instead of a character that is not shown as
// it is; nullopt to keep it. `d` is the character at the front of `rest`.
std::optional<std::string> terminal_escape(const utf8::Decoded& d, std::string_view rest) {
  if (!d.valid || (d.length == 1 && is_c0_or_del(d.code_point))) return byte_escape(rest[0]);
  if (d.code_point == '\\') return "\\\\";  // so that "\x1b" printed can only be an escape
  if (is_c1(d.code_point) || is_reordering_or_separator(d.code_point)) return code_point_escape(d.code_point);
  return std::nullopt;
}

// Writes `text` in runs of bytes that need nothing, and what `escape` gives
// for the rest. `escape` gets the character at the front of the remaining
// text and returns what to write instead, or nullopt to keep it. Bytes that
// are not UTF-8 are offered one at a time.
template <class Escape>
void write_escaped(OutputSink& out, std::string_view text, Escape escape) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {  // the common case needs no look
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    utf8::Decoded d = utf8::decode(rest);
    if (!d.valid) d.length = 1;
    if (auto replacement = escape(d, rest)) {
      out.write(text.substr(run, i - run));
      out.write(*replacement);
      run = i + d.length;
    }
    i += d.length;
  }
  out.write(text.substr(run));
}

}  // namespace

bool is_printable_utf8(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!s.empty()) {
    const utf8::Decoded d = utf8::decode(s);
    if (!d.valid) return false;
    if (is_c0_or_del(d.code_point) && d.code_point != '\t' && d.code_point != '\n' && d.code_point != '\r') {
      return false;
    }
    s.remove_prefix(d.length);
  }
  return true;
}

std::string escape_for_terminal(std::string_view text) {
  StringSink out;
  write_escaped(out, text, terminal_escape);
  return out.text();
}

void write_terminal_text(OutputSink& out, std::string_view text, std::string_view indent) {
  const std::string line_break = "\n" + std::string(indent);
  write_escaped(out, text, [&](const utf8::Decoded& d, std::string_view rest) -> std::optional<std::string> {
    if (d.valid && d.code_point == '\n') return line_break;
    if (d.valid && d.code_point == '\t') return std::nullopt;
    return terminal_escape(d, rest);
  });
}

void write_json_string(OutputSink& out, std::string_view bytes) {
  out.write("\"");
  write_escaped(out, bytes, [](const utf8::Decoded& d, std::string_view) -> std::optional<std::string> {
    if (!d.valid) return "\\ufffd";
    switch (d.code_point) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\b': return "\\b";
      case '\f': return "\\f";
      default:
        if (is_c0_or_del(d.code_point) || is_c1(d.code_point) || is_reordering_or_separator(d.code_point)) {
          return code_point_escape(d.code_point);
        }
        return std::nullopt;
    }
  });
  out.write("\"");
}

}  // namespace kb::cli
