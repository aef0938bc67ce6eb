#pragma once
#include <string>

namespace kb::s3 {

// "<plug-in version> built with <toolchain and its version>", computed once.
const std::string& long_version();

}  // namespace kb::s3
