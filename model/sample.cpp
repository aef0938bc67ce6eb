/*
 * Gives a sample kind's text; anything but `Delete` reads as PUT.
 */
#include "model/sample.hpp"

namespace kb {

const char* to_string(SampleKind k) noexcept { return k == SampleKind::Delete ? "DELETE" : "PUT"; }

}  // namespace kb
