#pragma once
// Reading the files of tests/data.

#include <filesystem>
#include <string>
#include <string_view>

namespace kb::test {

// The whole file, byte for byte; empty when it cannot be read.
std::string read_test_data(std::string_view relative_path);

std::filesystem::path test_data_path(std::string_view relative_path);

}  // namespace kb::test
