/*
 * Turns failed S3 operations and raw HTTP answers into text for people and logs. An operation
 * error's display() builds one line, and debug() starts from that line and appends the request id,
 * the attempts and the raw answer when they are there. The raw answer has two forms, render() with
 * its line breaks kept and render_line() escaped onto one line, and both mask header values
 * through the same list. cut_server_text() bounds a piece of server text by itself and touches no
 * error.
 */
#include "src/s3/error.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/s3/ascii.hpp"
#include "src/s3/credentials.hpp"

namespace kb::s3 {
namespace {

// Headers that may carry a credential or a session.
bool is_sensitive_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSensitive = {
      "authorization", "x-amz-security-token", "cookie", "set-cookie", "proxy-authorization"};
  // Header names are matched whatever their case, so "Authorization" and "authorization" are both
  // masked.
  for (auto s : kSensitive) {
    if (ascii_iequals(name, s)) return true;
  }
  return false;
}

// Server text and object names can hold line breaks; a display stays on one line.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20, and UTF-8 text would turn into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Enough of a body to diagnose it, not enough to flood a log.
constexpr std::size_t kRenderedBodyLimit = 4096;

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Service: return "service error";
    case ErrorKind::Transport: return "transport error";
    case ErrorKind::Timeout: return "timed out";
    case ErrorKind::InvalidRequest: return "invalid request";
  }
  return "error";
}

std::string cut_server_text(std::string_view text, std::size_t shown) {
  if (text.size() <= shown) return std::string(text);
  // text[end] is in range because the text is longer than `shown`. With shown = 512 and a two-byte
  // character at 511 and 512, end steps back to 511 and the result is 511 bytes plus the dots.
  std::size_t end = shown;
  // Back to the lead byte of a UTF-8 sequence, so the cut splits no character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string RawResponse::render() const {
  std::string out = fmt::format("HTTP {}\n", status);
  for (const auto& [name, value] : headers) {
    out += fmt::format("{}: {}\n", name, is_sensitive_header(name) ? kRedactionMask : value);
  }
  out.push_back('\n');
  if (body.size() > kRenderedBodyLimit) {
    out.append(body, 0, kRenderedBodyLimit);
    out += fmt::format("... ({} bytes in all)", body.size());
  } else {
    out += body;
  }
  return out;
}

std::string RawResponse::render_line(std::size_t limit) const {
  std::string out;
  std::size_t total = 0;  // bytes of the whole rendering, before escaping
  bool cut = false;
  auto add = [&](std::string_view piece) {
    // Counted before the loop can return, so pieces that arrive after the cut still add to the
    // size reported. With limit 10, "HTTP 503" and "; " fill the line, and the first header name's
    // first byte sets `cut`.
    total += piece.size();
    for (const char c : piece) {
      if (out.size() >= limit) {
        cut = true;
        return;
      }
      const auto b = static_cast<unsigned char>(c);
      if (b == '\n' || b == '\r' || b == '\t') {
        out.push_back(' ');
      } else if (b < 0x20 || b == 0x7f) {
        out += fmt::format("\\x{:02x}", b);
      } else if (b == '\\') {
        out += "\\\\";
      } else {
        out.push_back(c);
      }
    }
  };
  add(fmt::format("HTTP {}", status));
  for (const auto& [name, value] : headers) {
    add("; ");
    add(name);
    add(": ");
    add(is_sensitive_header(name) ? kRedactionMask : std::string_view(value));
  }
  if (!body.empty()) {
    add("; body: ");
    add(body);
  }
  if (cut) out += fmt::format("... ({} bytes in all)", total);
  return out;
}

std::string OperationError::display() const {
  std::string target = key.empty() ? fmt::format("s3://{}", bucket)
                                   : fmt::format("s3://{}/{}", bucket, key);
  std::string what;
  if (kind == ErrorKind::Service) {
    what = fmt::format("HTTP {}", http_status);
    if (!code.empty()) what += fmt::format(" {}", code);
  } else {
    what = std::string(to_string(kind));
  }
  if (!message.empty()) what += fmt::format(": {}", message);
  // Cleaned after assembly, so a line break in the key, the code or the message is caught alike.
  return one_line(fmt::format("{} {} failed: {}", operation, target, what));
}

std::string OperationError::debug() const {
  std::string out = display();
  if (!request_id.empty()) out += fmt::format(" (request id {})", request_id);
  if (attempts > 1) out += fmt::format(" (after {} attempts)", attempts);
  if (raw) out += fmt::format("\n{}", raw->render());
  return out;
}

}  // namespace kb::s3
