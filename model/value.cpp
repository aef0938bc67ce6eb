/*
 * Builds a value from raw bytes by moving them into its payload.
 */
#include "model/value.hpp"

#include <utility>

namespace kb {

Value Value::from_bytes(std::vector<std::uint8_t> bytes) {
  return Value{ZBuf(std::move(bytes)), Encoding(KnownEncoding::ApplicationOctetStream)};
}

}  // namespace kb
