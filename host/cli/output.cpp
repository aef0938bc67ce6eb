#include "host/cli/output.hpp"

#include <fmt/format.h>

#include "model/zslice.hpp"

namespace kb::cli {
namespace {

constexpr std::size_t kHexPreviewBytes = 16;

std::size_t utf8_sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

std::string encoding_label(const Sample& s) {
  std::string e = s.value.encoding.to_string();
  return e.empty() ? "no encoding" : e;
}

}  // namespace

bool is_printable_utf8(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size();) {
    std::uint8_t c = b[i];
    std::size_t n = utf8_sequence_length(c);
    if (n == 0 || i + n > b.size()) return false;
    if (n == 1) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    } else {
      for (std::size_t k = 1; k < n; ++k) {
        if ((b[i + k] & 0xC0) != 0x80) return false;
      }
      // Overlong forms, surrogates and code points past U+10FFFF.
      if (c == 0xE0 && b[i + 1] < 0xA0) return false;
      if (c == 0xED && b[i + 1] >= 0xA0) return false;
      if (c == 0xF0 && b[i + 1] < 0x90) return false;
      if (c == 0xF4 && b[i + 1] >= 0x90) return false;
    }
    i += n;
  }
  return true;
}

std::string human_size(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string format_reply_line(const Sample& s) {
  auto bytes = contiguous_bytes(s.value.payload);
  auto b = bytes.bytes();
  std::string head = fmt::format("{} ({}): ", s.key_expr.as_str(), encoding_label(s));
  if (is_printable_utf8(b)) {
    std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    if (text.find('\n') != std::string::npos) {
      // A multi-line text starts on its own line, indented, so keys stay easy to scan.
      std::string indented = "\n  ";
      for (char c : text) {
        indented += c;
        if (c == '\n') indented += "  ";
      }
      return head + indented;
    }
    return head + text;
  }
  std::string hex;
  for (std::size_t i = 0; i < b.size() && i < kHexPreviewBytes; ++i) {
    hex += fmt::format("{}{:02x}", i == 0 ? "" : " ", b[i]);
  }
  if (b.size() > kHexPreviewBytes) hex += " ...";
  return head + fmt::format("{}, binary: {}", human_size(b.size()), hex);
}

std::string base64(std::span<const std::uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<std::uint32_t>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= b[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

nlohmann::json reply_to_json(const Sample& s) {
  auto bytes = contiguous_bytes(s.value.payload);
  auto b = bytes.bytes();
  nlohmann::json j = nlohmann::json::object();
  j["key"] = std::string(s.key_expr.as_str());
  j["encoding"] = s.value.encoding.to_string();
  j["size"] = b.size();
  if (is_printable_utf8(b)) {
    j["text"] = std::string(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    j["base64"] = base64(b);
  }
  return j;
}

}  // namespace kb::cli
