#pragma once
// A TCP proxy on 127.0.0.1 between a client under test and a real server,
// for faults a real server cannot be made to show on demand: refused
// connections, resets in the middle of a body, silence, a trickle of bytes.
// Every connection takes the fault in force when it is accepted; changing the
// fault resets the open connections, so pooled keep-alive connections of the
// client cannot slip past it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kb::test {

struct ProxyFault {
  enum class Kind {
    PassThrough,
    Refuse,     // the port stops listening: connects fail at once
    Stall,      // accept, read and discard, never forward nor answer
    ResetAfter, // forward, then reset both sides after `bytes` of the answer
    Slow,       // forward at most `bytes` per `delay`, both ways
  };
  Kind kind = Kind::PassThrough;
  std::size_t bytes = 0;
  std::chrono::milliseconds delay{0};

  static ProxyFault pass_through() { return {}; }
  static ProxyFault refuse() { return {Kind::Refuse, 0, {}}; }
  static ProxyFault stall() { return {Kind::Stall, 0, {}}; }
  // Counted from the first byte of the server's answer on each connection,
  // head included: pick more than the head and less than head plus body.
  static ProxyFault reset_after(std::size_t answer_bytes) { return {Kind::ResetAfter, answer_bytes, {}}; }
  static ProxyFault slow(std::size_t chunk_bytes, std::chrono::milliseconds per_chunk) {
    return {Kind::Slow, chunk_bytes, per_chunk};
  }
};

class FaultProxy {
 public:
  // Forwards to 127.0.0.1:upstream_port.
  explicit FaultProxy(std::uint16_t upstream_port);
  // Forwards to the port of an "http://127.0.0.1:PORT" endpoint.
  explicit FaultProxy(const std::string& upstream_endpoint);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const;

  enum class OpenConnections { Reset, Keep };
  // Takes effect for every connection accepted from now on; returns once
  // applied. `Keep` leaves open connections with the fault they were
  // accepted under (to hold some requests stalled while others pass).
  void set_fault(ProxyFault fault, OpenConnections open = OpenConnections::Reset);
  // Resets every open connection without changing the fault.
  void reset_connections();

  std::size_t connections_accepted() const;
  std::size_t connections_open() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "http://127.0.0.1:PORT" -> PORT; 0 when the text has no port.
std::uint16_t endpoint_port(const std::string& endpoint);

}  // namespace kb::test
