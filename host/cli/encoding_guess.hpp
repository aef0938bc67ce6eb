#pragma once
#include <string>
#include <string_view>

namespace kb::cli {

// The encoding text for a file, from its extension; application/octet-stream
// when the extension says nothing.
std::string encoding_for_file(std::string_view path);

}  // namespace kb::cli
