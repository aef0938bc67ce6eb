/*
 * Finds and reads test files below KB_TEST_DATA_DIR, a folder fixed at compile time.
 */
#include "tests/support/test_data.hpp"

#include <fstream>
#include <sstream>

namespace kb::test {

std::filesystem::path test_data_path(std::string_view relative_path) {
  // An absolute argument would replace the base folder.
  return std::filesystem::path(KB_TEST_DATA_DIR) / relative_path;
}

std::string read_test_data(std::string_view relative_path) {
  std::ifstream in(test_data_path(relative_path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kb::test
