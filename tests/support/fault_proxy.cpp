/*
 * Relays TCP connections on one background thread running an io_context, and disturbs them
 * according to the fault in force. Each accepted client socket becomes a Link, which connects
 * upstream unless stalled and runs a read-then-write loop per direction until an end of stream, an
 * error or the fault closes it. Links stay alive through their pending handlers and through the
 * set in State. Once the thread runs, the sockets and that set belong to it, so public calls that
 * change them post a handler and wait for its result, while the two counters are atomics read
 * directly.
 */
#include "tests/support/fault_proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <asio.hpp>
#include <fmt/format.h>

namespace kb::test {
namespace {

using asio::ip::tcp;

// Abortive close: the peer sees a reset, not an orderly end of stream.
void reset_socket(tcp::socket& s) {
  asio::error_code ec;
  // The server socket of a stalled Link is never opened, so there is nothing to reset on it.
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

struct Link;

struct FaultProxy::State {
  asio::io_context io;
  // Keeps run() from returning while nothing is pending, as when Refuse has closed the acceptor
  // and no link is left.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  tcp::endpoint upstream;
  ProxyFault fault;                        // io thread only
  std::set<std::shared_ptr<Link>> links;   // io thread only
  std::atomic<std::size_t> accepted{0};
  // Follows the size of `links`, so that other threads can read it without posting to the io
  // thread.
  std::atomic<std::size_t> open{0};
  std::thread thread;

  asio::error_code listen(bool reuse_port_number);
  void accept_next();
  void reset_all();
  void forget(const std::shared_ptr<Link>& link);
};

// One accepted connection and, unless stalled, its upstream connection.
struct Link : std::enable_shared_from_this<Link> {
  FaultProxy::State& proxy;
  // Copied at accept, so a later set_fault with Keep does not change how this connection behaves.
  ProxyFault fault;
  tcp::socket client;
  tcp::socket server;
  std::size_t answer_bytes_forwarded = 0;
  bool closed = false;

  Link(FaultProxy::State& p, ProxyFault f, tcp::socket c)
      : proxy(p), fault(f), client(std::move(c)), server(p.io) {}

  void start() {
    if (fault.kind == ProxyFault::Kind::Stall) {
      discard_from_client();
      return;
    }
    server.async_connect(proxy.upstream, [self = shared_from_this()](asio::error_code ec) {
      if (ec) return self->reset();
      self->pump(self->client, self->server, false);
      self->pump(self->server, self->client, true);
    });
  }

  void reset() {
    // Closing the sockets completes their pending operations with an error, and those handlers
    // call reset() again; the flag makes the later calls return here.
    if (closed) return;
    closed = true;
    reset_socket(client);
    reset_socket(server);
    proxy.forget(shared_from_this());
  }

  // Keeps reading so that the client's sends do not fill the socket buffers: it meets silence, not
  // a blocked write. An end of stream from the client counts as an error here and resets the link.
  void discard_from_client() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    client.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](asio::error_code ec, std::size_t) {
      if (ec) return self->reset();
      self->discard_from_client();
    });
  }

  // Reads from `from` and writes to `to` until either side ends.
  void pump(tcp::socket& from, tcp::socket& to, bool is_answer) {
    auto buf = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf, &from, &to, is_answer](
                                                 asio::error_code ec, std::size_t n) {
      if (ec) return self->finish_direction(to, ec);
      std::size_t allowed = n;
      bool reset_after_write = false;
      if (is_answer && self->fault.kind == ProxyFault::Kind::ResetAfter) {
        // With bytes = 100, a first read of 60 passes whole; a second of 70 finds 40 left, so 40
        // are written and the reset follows. With bytes = 0, the first answer data triggers the
        // reset and none of it is forwarded.
        std::size_t left = self->fault.bytes - std::min(self->fault.bytes, self->answer_bytes_forwarded);
        if (n >= left) {
          allowed = left;
          reset_after_write = true;
        }
        self->answer_bytes_forwarded += allowed;
      }
      self->forward(from, to, buf, 0, allowed, is_answer, reset_after_write);
    });
  }

  void forward(tcp::socket& from, tcp::socket& to, std::shared_ptr<std::array<char, 16384>> buf,
               std::size_t offset, std::size_t end, bool is_answer, bool reset_after_write) {
    // The next read starts only when the buffer is fully written, so each direction holds at most
    // one buffer and a slow receiver holds back the sender.
    if (offset == end) {
      if (reset_after_write) return reset();
      return pump(from, to, is_answer);
    }
    std::size_t piece = end - offset;
    const bool slow = fault.kind == ProxyFault::Kind::Slow;
    // A size of 0 is raised to 1, since an empty write would never advance `offset`. With bytes =
    // 4, a read of 10 goes out as 4, 4 and 2, with the delay after each.
    if (slow) piece = std::min(piece, std::max<std::size_t>(fault.bytes, 1));
    asio::async_write(to, asio::buffer(buf->data() + offset, piece),
                      [self = shared_from_this(), buf, &from, &to, offset, end, is_answer, reset_after_write,
                       slow](asio::error_code ec, std::size_t written) {
                        if (ec) return self->reset();
                        std::size_t next = offset + written;
                        if (!slow) return self->forward(from, to, buf, next, end, is_answer, reset_after_write);
                        auto timer = std::make_shared<asio::steady_timer>(self->proxy.io, self->fault.delay);
                        // The handler owns the timer, whose destruction would cancel the wait.
                        // reset() does not cancel it, so it may fire on a closed link, which the
                        // check inside catches.
                        timer->async_wait([self, timer, buf, &from, &to, next, end, is_answer,
                                           reset_after_write](asio::error_code) {
                          if (self->closed) return;
                          self->forward(from, to, buf, next, end, is_answer, reset_after_write);
                        });
                      });
  }

  // An orderly end on one side is passed on as an orderly end; anything else
  // resets the pair.
  void finish_direction(tcp::socket& to, asio::error_code ec) {
    if (closed) return;
    if (ec != asio::error::eof) return reset();
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    // The first end leaves the other direction running, so a client that has finished sending
    // still gets its answer. The second one closes both sockets.
    if (++half_closed == 2) {
      closed = true;
      client.close(ignored);
      server.close(ignored);
      proxy.forget(shared_from_this());
    }
  }
  int half_closed = 0;
};

// Binding port 0 lets the kernel choose; the number is kept so that a later call with `true` binds
// the same one and endpoint() stays valid. On failure the acceptor is closed again, so that a
// retry can open it.
asio::error_code FaultProxy::State::listen(bool reuse_port_number) {
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), reuse_port_number ? port : 0);
  asio::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Allows binding the same port again while its old connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return ec;
  }
  accept_next();
  return {};
}

void FaultProxy::State::accept_next() {
  acceptor.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed for Refuse or at destruction
    ++accepted;
    asio::error_code ignored;
    // Sends small pieces at once; otherwise the kernel could merge the chunks of a Slow answer.
    socket.set_option(tcp::no_delay(true), ignored);
    auto link = std::make_shared<Link>(*this, fault, std::move(socket));
    links.insert(link);
    ++open;
    link->start();
    accept_next();
  });
}

void FaultProxy::State::reset_all() {
  auto all = links;  // reset() erases from `links`
  for (const auto& l : all) l->reset();
}

void FaultProxy::State::forget(const std::shared_ptr<Link>& link) {
  // Counts down only when the link was really in the set, so a repeated call cannot take `open`
  // below zero.
  if (links.erase(link) != 0) --open;
}

std::uint16_t endpoint_port(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string_view digits(endpoint);
  digits = digits.substr(colon + 1);
  digits = digits.substr(0, digits.find('/'));
  unsigned value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

FaultProxy::FaultProxy(const std::string& upstream_endpoint) : FaultProxy(endpoint_port(upstream_endpoint)) {}

FaultProxy::FaultProxy(std::uint16_t upstream_port) : state_(std::make_shared<State>()) {
  if (upstream_port == 0) throw std::invalid_argument("fault proxy: no upstream port");
  state_->upstream = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), upstream_port);
  if (auto ec = state_->listen(false)) throw std::system_error(ec, "fault proxy: listen");
  // Started last: listen() has run on this thread without a race, and a throw above leaves no
  // running thread behind.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FaultProxy::~FaultProxy() {
  // The posted handler itself counts as work, so the loop cannot end before it has run, even
  // though the guard is released right away. A pending Slow timer delays the join until it fires.
  asio::post(state_->io, [s = state_.get()] {
    asio::error_code ignored;
    s->acceptor.close(ignored);
    s->reset_all();
  });
  // Every socket is closed by then, so the loop runs out of work by itself.
  state_->work.reset();
  state_->thread.join();
}

std::string FaultProxy::endpoint() const { return fmt::format("http://127.0.0.1:{}", state_->port); }

std::uint16_t FaultProxy::port() const { return state_->port; }

void FaultProxy::set_fault(ProxyFault fault, OpenConnections open) {
  // The handler refers to this local promise, which is sound because get() blocks until the value
  // is set. Calling from the io thread would therefore wait forever.
  std::promise<asio::error_code> done;
  asio::post(state_->io, [s = state_.get(), fault, open, &done] {
    const bool was_refusing = s->fault.kind == ProxyFault::Kind::Refuse;
    s->fault = fault;
    if (open == OpenConnections::Reset) s->reset_all();
    asio::error_code ec;
    if (fault.kind == ProxyFault::Kind::Refuse) {
      s->acceptor.close(ec);
      ec = {};
    } else if (was_refusing) {
      ec = s->listen(true);
    }
    done.set_value(ec);
  });
  auto ec = done.get_future().get();
  // While nothing listened, a client's connection to the port may have taken
  // it as its own local port (a loopback socket connected to itself); it
  // frees the port once the client drops it, which a loaded machine delays.
  for (int tries = 0; ec == asio::error::address_in_use && tries < 500; ++tries) {
    // Sleeps on the calling thread, so the io thread goes on serving kept links; 500 tries of 20
    // ms give up after about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::promise<asio::error_code> again;
    asio::post(state_->io, [s = state_.get(), &again] { again.set_value(s->listen(true)); });
    ec = again.get_future().get();
  }
  if (ec) throw std::system_error(ec, "fault proxy: listen again");
}

void FaultProxy::reset_connections() {
  std::promise<void> done;
  asio::post(state_->io, [s = state_.get(), &done] {
    s->reset_all();
    done.set_value();
  });
  done.get_future().get();
}

std::size_t FaultProxy::connections_accepted() const { return state_->accepted.load(); }

std::size_t FaultProxy::connections_open() const { return state_->open.load(); }

}  // namespace kb::test
