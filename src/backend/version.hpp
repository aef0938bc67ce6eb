#pragma once
#include <string>

namespace kb::backend {

// "<plug-in version> built with <toolchain and its version>", computed once.
const std::string& long_version();

}  // namespace kb::backend
