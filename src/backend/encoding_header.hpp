#pragma once
// A value's encoding travels as the object's Content-Encoding header, and
// must come back from the store as it went: what a header cannot carry, or
// what every server trims on the way in, is refused before sending.

#include <string_view>

#include "model/zresult.hpp"

namespace kb::backend {

// Refuses a control character (a line break ends a header) and a blank at
// either end (HTTP drops it, so the sample would read back changed).
Status check_encoding_header(std::string_view encoding);

}  // namespace kb::backend
