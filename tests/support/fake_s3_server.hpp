#pragma once
// A scripted HTTP(S) server on 127.0.0.1 standing in for an S3 store in
// tests: it answers each request from a script, records what it received and
// can misbehave on purpose (stall, reset, cut a body short, answer late).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: encoded path and query
  std::string path;    // the target up to `?`
  std::string query;   // after `?`, raw; empty when none
  FakeHeaders headers;
  std::string body;
  int connection = 0;  // numbered in order of acceptance, from 1

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

enum class Fault {
  None,
  NeverAnswer,  // read the request, then hold the connection silently
  Reset,        // read the request, then reset the connection
  CutBody,      // announce the whole body, send half of it, close
  ResetBody,    // announce the whole body, send half of it, reset the connection
  BadChunk,     // a chunked body whose first chunk size is no number
  EndlessInterim,  // `100 Continue` answers without end, until the client leaves
};

// Holds the answers that share it until `expected` requests wait at it at
// once: shows that a client sends requests together, not one after another.
struct FakeGate {
  explicit FakeGate(int expected) : expected(expected) {}
  const int expected;
  std::atomic<int> waiting{0};
  std::atomic<bool> opened{false};  // `expected` requests waited at once
};

struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // With a gate, `delay` is the most it waits for the gate to open.
  std::shared_ptr<FakeGate> gate;
};

struct FakeTlsIdentity {
  std::string certificate_chain_file;  // PEM
  std::string private_key_file;        // PEM
  bool tls_1_0_only = false;  // a server that knows no later version
};

class FakeStoreServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  // Plain HTTP, or HTTPS with the given identity. A plain server that meets a
  // TLS handshake answers it as a real one does: 400, then it closes.
  explicit FakeStoreServer(std::optional<FakeTlsIdentity> tls = std::nullopt);
  ~FakeStoreServer();
  FakeStoreServer(const FakeStoreServer&) = delete;
  FakeStoreServer& operator=(const FakeStoreServer&) = delete;

  // "http://127.0.0.1:PORT" (https with TLS).
  std::string endpoint() const;
  std::uint16_t port() const;

  // Scripted answers, used in order, one per request.
  void push(FakeResponse response);
  // Answers requests once the script is used up (default: 200 with no body).
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted, whether or not a request arrived on them.
  int connection_count() const;
  // Bytes written to all connections so far, heads included.
  std::uint64_t bytes_sent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kb::test
