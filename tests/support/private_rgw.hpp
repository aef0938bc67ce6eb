#pragma once
// A local S3 server of one test alone, so that killing its gateway cannot
// disturb tests running beside it against the shared one.

#include <cstdint>
#include <string>

namespace kb::test {

// A port on 127.0.0.1 that was free a moment ago; 0 when none was found.
std::uint16_t free_loopback_port();

class PrivateRgw {
 public:
  PrivateRgw();  // starts it (scripts/rgw-start.sh); see started()
  ~PrivateRgw();
  PrivateRgw(const PrivateRgw&) = delete;
  PrivateRgw& operator=(const PrivateRgw&) = delete;

  bool started() const { return started_; }
  std::string endpoint() const;
  bool kill_gateway() { return script("rgw-restart-gateway.sh kill"); }
  bool start_gateway() { return script("rgw-restart-gateway.sh start"); }
  std::string log() const { return dir_ + "/script.log"; }

 private:
  bool script(const std::string& command);

  std::string scripts_, dir_, env_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace kb::test
