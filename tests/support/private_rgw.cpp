/*
 * Runs an S3 gateway through shell scripts, in a temporary directory and on ports picked for it.
 */
#include "tests/support/private_rgw.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace kb::test {

// Binds to port 0 and reads back the kernel's choice. The socket is closed before returning, so
// another process can take the port before the caller does.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
    port = ntohs(at.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

PrivateRgw::PrivateRgw() {
  const std::filesystem::path repo = std::filesystem::path(KB_TEST_DATA_DIR).parent_path().parent_path();
  scripts_ = (repo / "scripts").string();
  // Short: Ceph's admin socket paths must fit in 107 bytes.
  char dir[] = "/tmp/kb-rgw-XXXXXX";
  // On failure dir_ stays empty and started_ false, so the destructor neither runs the stop script
  // nor removes a directory.
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  port_ = free_loopback_port();
  env_ = fmt::format("KB_RGW_DIR={} KB_RGW_PORT={} KB_RGW_MON_PORT={}", dir_, port_, free_loopback_port());
  started_ = script("rgw-start.sh");
}

PrivateRgw::~PrivateRgw() {
  if (started_) script("rgw-stop.sh");
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string PrivateRgw::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool PrivateRgw::script(const std::string& command) {
  // The assignments in front reach this one command only; its output is appended to the log.
  const std::string line = fmt::format("{} {}/{} >>{} 2>&1 </dev/null", env_, scripts_, command, log());
  return std::system(line.c_str()) == 0;
}

}  // namespace kb::test
