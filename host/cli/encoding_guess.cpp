/*
 * Picks an encoding from the extension of a path's last component by a fixed table, without
 * opening the file.
 */
#include "host/cli/encoding_guess.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kb::cli {

std::string encoding_for_file(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> table{{
      {"txt", "text/plain"},
      {"md", "text/plain"},
      {"log", "text/plain"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"js", "text/javascript"},
      {"properties", "application/properties"},
      {"sql", "application/sql"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
  }};
  // Cutting at the last slash first keeps a dot in a directory name from counting: 'v1.json/data'
  // has no extension.
  auto slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  // A leading dot marks a hidden file, so '.json' gets the fallback, while 'a.tar.json' is judged
  // by 'json'.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  // Lets 'A.JPG' match 'jpg'; taking unsigned char matters because std::tolower is undefined for
  // negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, enc] : table) {
    if (e == ext) return std::string(enc);
  }
  return "application/octet-stream";
}

}  // namespace kb::cli
