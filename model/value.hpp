#pragma once
#include <cstdint>
#include <vector>

#include "model/encoding.hpp"
#include "model/zslice.hpp"

namespace kb {

struct Value {
  ZBuf payload;
  Encoding encoding;

  // One slice over exactly these bytes (no copy), encoding application/octet-stream.
  static Value from_bytes(std::vector<std::uint8_t> bytes);
  Value with_encoding(Encoding e) && {
    encoding = std::move(e);
    return std::move(*this);
  }
};

}  // namespace kb
