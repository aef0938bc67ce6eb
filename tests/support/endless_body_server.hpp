#pragma once
// An HTTP server on 127.0.0.1 that answers every request with a body far
// larger than any client should read, written until the client hangs up, and
// counts the bytes it managed to send: a test of early refusal, since a
// client that buffers the whole answer would let it send everything.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace kb::test {

struct EndlessBody {
  int status = 200;
  std::uint64_t announced_bytes = 400ull << 20;  // Content-Length
  bool chunked = false;  // no length at all; chunks until the client leaves
  std::string filler = "<Contents><Key>k</Key><Size>1</Size></Contents>";
};

class EndlessBodyServer {
 public:
  explicit EndlessBodyServer(EndlessBody body);
  ~EndlessBodyServer();
  EndlessBodyServer(const EndlessBodyServer&) = delete;
  EndlessBodyServer& operator=(const EndlessBodyServer&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  // Body bytes written to all connections so far.
  std::uint64_t body_bytes_sent() const { return sent_->load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
};

}  // namespace kb::test
