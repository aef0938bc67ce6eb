/*
 * Reads the process environment behind a callable, copying what getenv returns into an owned
 * string, and lets callers treat an empty variable as an absent one.
 */
#include "src/s3/credentials/source.hpp"

#include <cstdlib>

namespace kb::s3 {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace kb::s3
