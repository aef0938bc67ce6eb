/*
 * Appends the level to SPDLOG_LEVEL after a comma: with -v, "kbackend_s3=info" becomes
 * "kbackend_s3=info,debug". Zero or less changes nothing.
 */
#include "host/cli/logging.hpp"

#include <cstdlib>
#include <string>

namespace kb::cli {

void apply_verbosity(int verbosity) {
  if (verbosity <= 0) return;
  const char* level = verbosity == 1 ? "debug" : "trace";
  const char* current = std::getenv("SPDLOG_LEVEL");
  std::string value = current != nullptr && *current != '\0' ? std::string(current) + "," + level : level;
  setenv("SPDLOG_LEVEL", value.c_str(), 1);
}

}  // namespace kb::cli
