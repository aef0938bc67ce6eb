#pragma once
// An operating-system error, passed on with the system's own text.

#include <cstring>
#include <string>

namespace kb::backend {

struct OsError {
  int code = 0;  // errno
  std::string display() const { return std::strerror(code); }
};

}  // namespace kb::backend
