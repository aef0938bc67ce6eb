/*
 * Checks credentials received as text before they become a TimedCredentials. checked_credentials()
 * tests the fields in turn and stops at the first bad one, with a message that names the field but
 * never shows its value. The expiration goes through parse_expiration(), which accepts one fixed
 * UTC layout and yields whole seconds.
 */
#include "src/s3/credentials/answer_checks.hpp"

#include <charconv>

namespace kb::s3 {
namespace {

// AWS's own tokens reach a few KiB; 16 KiB leaves room without letting an
// endpoint make every request carry megabytes.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;
// Applies to the access key id and to the secret alike.
constexpr std::size_t kMaxKeyBytes = 256;

// Passes the bytes from '!' to '~'. Bytes above 127 fail either way: as negative values where char
// is signed, by the second test where it is not. Empty text passes, so callers test for that
// first.
bool is_header_safe(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c >= 127) return false;
  }
  return true;
}

bool is_alnum(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Reads exactly `count` digits, with no sign or blank allowed. Callers ask for at most four, so
// `value` cannot overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_expiration(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fff...](Z|+00:00)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2),
       mi = digits(t, 14, 2), s = digits(t, 17, 2);
  // Second 60 admits a leap second; 23:59:60 comes out as the next midnight.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // One to nine fraction digits are checked and then dropped: 12:00:00.999Z gives 12:00:00,
    // never a later time than stated.
    if (at == start || at - start > 9) return std::nullopt;
  }
  // The zone must be all that remains, so trailing text and other offsets such as +01:00 are
  // refused.
  const std::string_view zone = t.substr(at);
  if (zone != "Z" && zone != "z" && zone != "+00:00") return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*s);
}

Result<TimedCredentials> checked_credentials(std::string_view access_key_id, std::string_view secret,
                                             std::optional<std::string_view> token,
                                             std::optional<std::string_view> expiration,
                                             std::string_view provider_name) {
  if (access_key_id.empty() || access_key_id.size() > kMaxKeyBytes || !is_alnum(access_key_id)) {
    return plain_error("the access key id is empty, too long or not letters and digits");
  }
  if (secret.empty() || secret.size() > kMaxKeyBytes || !is_header_safe(secret)) {
    return plain_error("the secret access key is empty, too long or holds a blank or control character");
  }
  if (token && (token->empty() || token->size() > kMaxTokenBytes || !is_header_safe(*token))) {
    return plain_error("the session token is empty, too long or holds a blank or control character");
  }
  TimedCredentials out{Credentials{std::string(access_key_id), SecretString(std::string(secret)),
                                   std::nullopt, std::string(provider_name)},
                       std::nullopt};
  if (token) out.credentials.session_token.emplace(std::string(*token));
  // An absent expiration stays empty, while one that is present but unreadable fails the whole
  // set. The time is not compared with the clock here.
  if (expiration) {
    out.expiration = parse_expiration(*expiration);
    if (!out.expiration) return plain_error("the expiration is not an ISO 8601 UTC time");
  }
  return out;
}

}  // namespace kb::s3
