#include "tests/support/peak_rss.hpp"

#include <fstream>
#include <string>

namespace kb::test {
namespace {

// A "Name:   N kB" line of /proc/self/status, in bytes.
std::size_t status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == name) {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

}  // namespace

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";  // resets VmHWM to the current RSS
  clear.flush();
  return static_cast<bool>(clear);
}

std::size_t peak_rss_bytes() { return status_field("VmHWM:"); }
std::size_t current_rss_bytes() { return status_field("VmRSS:"); }

}  // namespace kb::test
