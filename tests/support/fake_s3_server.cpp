/*
 * Runs a scripted store on one background thread, with one coroutine per connection. Each
 * connection loops: it reads a head and body, records the request, takes the next scripted answer
 * or asks the handler, then sends that answer or acts out its fault. Connections stay open for
 * further requests unless an error or a fault ends them. The script, the handler and the recorded
 * requests are shared with the test's thread under a mutex, while the counters are atomic.
 * Listening and the first accept are set up before the thread starts, and the destructor stops and
 * joins it before letting go of the state.
 */
#include "tests/support/fake_s3_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

namespace kb::test {
namespace {

using asio::ip::tcp;

// A head that grows to this size without its blank line makes the read fail, which drops the
// connection.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// The casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The target is whatever lies between the first and last space of the request line: `GET /a?x=1
// HTTP/1.1` gives target `/a?x=1`, path `/a` and query `x=1`. A line with fewer than two spaces is
// rejected. Header lines without a colon are skipped, and repeated headers are all kept in order.
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    if (auto colon = h.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
  }
  return r;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The length announced is that of the whole body, even when the caller then sends only half of it,
// which is how the cut-body faults work. A Content-Length in the scripted headers takes
// precedence. A HEAD answer with an empty body gets no length added, so a script can leave it out.
std::string render_head(const FakeResponse& r, bool head_request) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  bool has_length = false;
  for (const auto& [n, v] : r.headers) {
    has_length = has_length || iequals(n, "Content-Length");
    out += fmt::format("{}: {}\r\n", n, v);
  }
  if (!has_length && !(head_request && r.body.empty())) {
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  }
  out += "\r\n";
  return out;
}

// `zz` stands where a hexadecimal chunk size belongs, so a client fails on the first chunk.
// Scripted headers are not sent with this answer.
std::string render_bad_chunk(const FakeResponse& r) {
  return fmt::format("HTTP/1.1 {} {}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", r.status,
                     reason(r.status), r.body);
}

// Gives the TCP socket under either kind of stream, so that faults can act on the connection
// itself, beneath TLS.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The io_context is declared first so that it is destroyed last, after the acceptor that depends
// on it. `ssl` is set before the thread starts and not changed afterwards, so it is read without
// the lock.
struct FakeStoreServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<FakeResponse> script;
  Handler handler;
  std::vector<RecordedRequest> received;
  std::atomic<int> connections{0};
  std::atomic<std::uint64_t> sent{0};

  // Recording and choosing happen under one lock, so scripted answers are handed out in the order
  // the requests are recorded. The handler also runs with the lock held, on the server's thread:
  // it must not call back into this server's push(), requests() or request_count(), which take the
  // same mutex.
  FakeResponse next_response(const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    received.push_back(req);
    if (!script.empty()) {
      FakeResponse r = std::move(script.front());
      script.pop_front();
      return r;
    }
    return handler ? handler(req) : FakeResponse{};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (ssl) {
        asio::co_spawn(io, serve(asio::ssl::stream<tcp::socket>(std::move(socket), *ssl)),
                       asio::detached);
      } else {
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    }
  }

  // A first byte of 0x16 opens a TLS handshake record.
  asio::awaitable<bool> answers_tls_handshake(tcp::socket& socket) {
    auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, tok);
    // True tells the caller that the connection is finished, so a failed wait counts as well as an
    // answered handshake.
    if (ec) co_return true;
    unsigned char first = 0;
    asio::error_code peek_ec;
    // Peeking leaves the byte in the socket, so an ordinary request is still whole when the head
    // is read. A client that has already closed yields no byte and is left for that read to
    // notice.
    if (socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, peek_ec) != 1 || first != 0x16) {
      co_return false;
    }
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(answer), tok);
    sent += n;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return true;
  }

  // Bounded all the same, so a client that never leaves cannot keep it busy.
  template <class Stream>
  asio::awaitable<void> send_interim_answers(Stream& stream) {
    auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    std::string block;
    for (int i = 0; i < 64; ++i) block += "HTTP/1.1 100 Continue\r\n\r\n";
    // The block is 64 answers of 25 bytes, 1600 in all, and writing stops once 256 MiB have gone
    // out. Bytes from a failed write are still counted.
    for (std::uint64_t written = 0; written < (256u << 20);) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(block), tok);
      sent += n;
      written += n;
      if (ec) co_return;
    }
  }

  // The request that brings the count up to `expected` opens the gate for good: with 3 expected,
  // the first two wait and the third releases them all. Waiting polls a timer instead of blocking,
  // because the awaited requests are served on this same thread. If the bound runs out first, the
  // answer goes ahead and `opened` stays false. Leaving lowers the count, so only requests waiting
  // at the same time add up.
  asio::awaitable<void> pass_gate(FakeGate& gate, std::chrono::milliseconds bound) {
    if (++gate.waiting >= gate.expected) gate.opened = true;
    const auto until = std::chrono::steady_clock::now() + bound;
    asio::steady_timer timer(io);
    while (!gate.opened.load() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    --gate.waiting;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    // Numbered before any handshake, so connections that fail TLS or never send a request are
    // counted too.
    const int connection = ++connections;
    auto tok = asio::experimental::as_tuple(asio::use_awaitable);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tok);
      if (ec) co_return;
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (co_await answers_tls_handshake(stream)) co_return;
    }
    // Kept across requests, because a read may run past the blank line and bring in part of the
    // body or the next request.
    std::string buffer;
    for (;;) {
      auto [ec, head_len] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n", tok);
      if (ec) co_return;
      // head_len includes the blank line; taking off 2 leaves the last header's own line ending,
      // so parsing finishes on an empty rest. The parsed request owns copies of its text, which
      // lets the buffer be erased next.
      auto req = parse_head(std::string_view(buffer).substr(0, head_len - 2));
      buffer.erase(0, head_len);
      if (!req) co_return;
      std::size_t length = 0;
      if (auto cl = req->header("Content-Length")) {
        auto [end, err] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        // The whole value must be a number: `12x` closes the connection with no answer and no
        // record.
        if (err != std::errc() || end != cl->data() + cl->size()) co_return;
      }
      if (length > kMaxBodyBytes) co_return;
      // Must come before the body is read, as a client that sent this header may hold its body
      // back until it sees the interim answer.
      if (auto expect = req->header("Expect"); expect && iequals(*expect, "100-continue")) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, n] = co_await asio::async_write(stream, asio::buffer(cont), tok);
        if (wec) co_return;
      }
      // Only the missing part is read: with a length of 1000 and 300 bytes already buffered, 700
      // more.
      if (buffer.size() < length) {
        auto [rec, n] = co_await asio::async_read(
            stream, asio::dynamic_buffer(buffer, kMaxBodyBytes), asio::transfer_exactly(length - buffer.size()), tok);
        if (rec) co_return;
      }
      req->body = buffer.substr(0, length);
      req->connection = connection;
      buffer.erase(0, length);

      // Recorded once the body is complete and before any delay or fault, so a request that is
      // then reset or left unanswered still shows up.
      FakeResponse resp = next_response(*req);
      if (resp.gate) {
        co_await pass_gate(*resp.gate, resp.delay);
      } else if (resp.delay.count() > 0 || resp.fault == Fault::NeverAnswer) {
        asio::steady_timer timer(io);
        // The wait suspends only this coroutine, so other connections are still served; stopping
        // the io_context ends it early.
        timer.expires_after(resp.fault == Fault::NeverAnswer ? std::chrono::hours(24) : resp.delay);
        co_await timer.async_wait(tok);
        if (resp.fault == Fault::NeverAnswer) co_return;
      }
      if (resp.fault == Fault::Reset) {
        asio::error_code ignored;
        // Lingering for zero seconds makes close() send a reset instead of an orderly end of
        // stream.
        lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
        lowest(stream).close(ignored);
        co_return;
      }
      if (resp.fault == Fault::EndlessInterim) {
        co_await send_interim_answers(stream);
        co_return;
      }
      std::string out = resp.fault == Fault::BadChunk ? render_bad_chunk(resp) : render_head(resp, req->method == "HEAD");
      // Both faults keep the full announced length but send half: a 10-byte body is announced as
      // 10 and 5 bytes follow.
      const bool cut = resp.fault == Fault::CutBody || resp.fault == Fault::ResetBody;
      if (req->method != "HEAD" && resp.fault != Fault::BadChunk) {
        out += cut ? resp.body.substr(0, resp.body.size() / 2) : resp.body;
      }
      auto [wec, n] = co_await asio::async_write(stream, asio::buffer(out), tok);
      sent += n;
      if (!wec && resp.fault == Fault::ResetBody) {
        // Let the bytes reach the client before the reset overtakes them.
        asio::steady_timer timer(io);
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(tok);
        asio::error_code ignored;
        lowest(stream).set_option(asio::socket_base::linger(true, 0), ignored);
        lowest(stream).close(ignored);
        co_return;
      }
      // The socket is closed beneath TLS without a close_notify, so a cut body ends abruptly there
      // too. Other answers fall through to the loop and wait for the next request on the same
      // connection.
      if (wec || cut || resp.fault == Fault::BadChunk) {
        asio::error_code ignored;
        lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
        lowest(stream).close(ignored);
        co_return;
      }
    }
  }
};

FakeStoreServer::FakeStoreServer(std::optional<FakeTlsIdentity> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->ssl.emplace(asio::ssl::context::tls_server);
    state_->ssl->use_certificate_chain_file(tls->certificate_chain_file);
    state_->ssl->use_private_key_file(tls->private_key_file, asio::ssl::context::pem);
    if (tls->tls_1_0_only) {
      SSL_CTX* ctx = state_->ssl->native_handle();
      // TLS 1.0 lives only at security level 0 in current OpenSSL.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      // Setting the lowest and highest version to the same value leaves TLS 1.0 as the only one
      // the server will negotiate.
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
    }
  }
  // Port 0 lets the system pick a free port, which port() later reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Queued before the thread starts, so run() finds work and does not return at once.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// The thread holds only a raw pointer to the state, so it must be joined before the state is
// released. Stopping first lets run() return while connections are still open or held by a fault.
FakeStoreServer::~FakeStoreServer() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t FakeStoreServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeStoreServer::endpoint() const {
  return fmt::format("{}://127.0.0.1:{}", state_->ssl ? "https" : "http", port());
}

void FakeStoreServer::push(FakeResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(response));
}

void FakeStoreServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// Returns a copy made under the lock, so a test can walk through it while the server goes on
// recording.
std::vector<RecordedRequest> FakeStoreServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

int FakeStoreServer::connection_count() const { return state_->connections.load(); }

std::uint64_t FakeStoreServer::bytes_sent() const { return state_->sent.load(); }

std::size_t FakeStoreServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->received.size();
}

}  // namespace kb::test
