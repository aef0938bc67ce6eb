/*
 * Formats one reply at a time into an OutputSink, as a line for people or as a JSON object. Both
 * forms get the payload as one run of bytes and let is_printable_utf8() choose between showing
 * text and showing binary, as a short hex preview or as full base64. Write errors are not reported
 * here, as the sink's write returns nothing.
 */
#include "host/cli/output.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "host/cli/safe_text.hpp"
#include "model/zslice.hpp"

namespace kb::cli {
namespace {

constexpr std::size_t kHexPreviewBytes = 16;
// 49152 bytes in give 65536 characters out, the size reserved for the chunk.
constexpr std::size_t kBase64ChunkIn = 48 * 1024;  // a multiple of 3: no padding inside

// A view of the same memory, valid only as long as the bytes are.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string encoding_label(const Sample& s) {
  std::string e = s.value.encoding.to_string();
  return e.empty() ? "no encoding" : escape_for_terminal(e);
}

}  // namespace

// MiB is the largest unit: 1536 gives "1.5 KiB" and 5 GiB gives "5120.0 MiB".
std::string human_size(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void write_reply_line(OutputSink& out, const Sample& s) {
  auto bytes = contiguous_bytes(s.value.payload);  // borrows a payload of one slice
  // b points into what bytes holds or borrows, so bytes must stay a named local until the last
  // write.
  auto b = bytes.bytes();
  out.write(fmt::format("{} ({}): ", escape_for_terminal(s.key_expr.as_str()), encoding_label(s)));
  if (is_printable_utf8(b)) {
    std::string_view text = as_text(b);
    // A multi-line text starts on its own line, indented, so keys stay easy to
    // scan and no line of a payload can pass for a reply.
    if (text.find('\n') != std::string_view::npos) out.write("\n  ");
    write_terminal_text(out, text, "  ");
  } else {
    std::string hex = fmt::format("{}, binary: ", human_size(b.size()));
    for (std::size_t i = 0; i < b.size() && i < kHexPreviewBytes; ++i) {
      hex += fmt::format("{}{:02x}", i == 0 ? "" : " ", b[i]);
    }
    // The dots show that the preview stops at 16 bytes; the size before it is that of the whole
    // payload.
    if (b.size() > kHexPreviewBytes) hex += " ...";
    out.write(hex);
  }
  out.write("\n");
}

void write_base64(OutputSink& out, std::span<const std::uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chunk;
  chunk.reserve(kBase64ChunkIn / 3 * 4);
  for (std::size_t start = 0; start < b.size(); start += kBase64ChunkIn) {
    auto part = b.subspan(start, std::min(kBase64ChunkIn, b.size() - start));
    chunk.clear();
    for (std::size_t i = 0; i < part.size(); i += 3) {
      // Three bytes fill 24 bits and are cut into four groups of six. A lone 0x4D gives the groups
      // 19 and 16, and '=' replaces the two missing ones: "TQ==".
      std::uint32_t n = static_cast<std::uint32_t>(part[i]) << 16;
      if (i + 1 < part.size()) n |= static_cast<std::uint32_t>(part[i + 1]) << 8;
      if (i + 2 < part.size()) n |= part[i + 2];
      chunk += kAlphabet[(n >> 18) & 63];
      chunk += kAlphabet[(n >> 12) & 63];
      chunk += i + 1 < part.size() ? kAlphabet[(n >> 6) & 63] : '=';
      chunk += i + 2 < part.size() ? kAlphabet[n & 63] : '=';
    }
    out.write(chunk);
  }
}

void write_reply_json(OutputSink& out, const Sample& s) {
  auto bytes = contiguous_bytes(s.value.payload);
  auto b = bytes.bytes();
  out.write("{\"key\":");
  write_json_string(out, s.key_expr.as_str());
  out.write(",\"encoding\":");
  write_json_string(out, s.value.encoding.to_string());
  // The size counts the payload's bytes, not the characters of the text or base64 after it.
  out.write(fmt::format(",\"size\":{}", b.size()));
  if (is_printable_utf8(b)) {
    out.write(",\"text\":");
    write_json_string(out, as_text(b));
  } else {
    out.write(",\"base64\":\"");
    // Base64 has no character that JSON must escape, so it goes between the quotes directly.
    write_base64(out, b);
    out.write("\"");
  }
  out.write("}\n");
}

}  // namespace kb::cli
