/*
 * Builds StorageConfig records from plain strings, sending each key expression through ke(), so a
 * malformed one stops the test binary with the parser's message on stderr.
 */
#include "tests/support/storage_config.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace kb::test {

OwnedKeyExpr ke(const std::string& text) {
  auto parsed = OwnedKeyExpr::try_from(text);
  if (!parsed) {
    fmt::print(stderr, "invalid key expression in a test fixture: {}\n", parsed.error());
    std::abort();
  }
  return std::move(*parsed);
}

host::StorageConfig make_storage_config(const std::string& key_expr, nlohmann::json volume_cfg,
                                        std::optional<std::string> strip_prefix,
                                        std::string volume_id) {
  host::StorageConfig c{.name = "storage", .key_expr = ke(key_expr)};
  // Without a prefix the field keeps the default that StorageConfig gives it.
  if (strip_prefix) c.strip_prefix = ke(*strip_prefix);
  c.volume_id = std::move(volume_id);
  c.volume_cfg = std::move(volume_cfg);
  return c;
}

}  // namespace kb::test
