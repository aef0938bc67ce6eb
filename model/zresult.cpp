/*
 * Renders an error with its location, followed by its cause's own rendering.
 */
#include "model/zresult.hpp"

namespace kb {

std::string ZError::display() const {
  std::string out = fmt::format("{} at {}:{}.", message, file, line);
  if (cause) {
    out += " - Caused by ";
    out += cause->to_string();
  }
  return out;
}

}  // namespace kb
