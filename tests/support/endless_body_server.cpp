/*
 * Streams a large repeated body to each loopback connection and counts how much of it went out.
 * One background thread runs the io_context; the accept coroutine starts a separate coroutine per
 * connection, which reads one request head, writes the answer's head and then body blocks until a
 * limit or a write error. The counter is shared by pointer between those coroutines and the server
 * object, and is atomic because the test reads it from another thread.
 */
#include "tests/support/endless_body_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kb::test {
namespace {

using asio::ip::tcp;

// Even a chunked answer stops here, so a client that never hangs up cannot
// keep the test running for ever.
constexpr std::uint64_t kHardCap = 4ull << 30;

asio::awaitable<void> answer(tcp::socket socket, EndlessBody body,
                             std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  std::error_code ec;
  std::string request;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string head = fmt::format("HTTP/1.1 {} Big\r\nContent-Type: application/xml\r\n", body.status);
  head += body.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                       : fmt::format("Content-Length: {}\r\n\r\n", body.announced_bytes);
  co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  // With the default filler the block comes to exactly 65536 bytes: 18 for the opening tag plus
  // 1394 copies of 47.
  std::string block = "<ListBucketResult>";
  while (block.size() < 64 * 1024) block += body.filler;
  const std::uint64_t limit = body.chunked ? kHardCap : std::min(body.announced_bytes, kHardCap);
  std::uint64_t written = 0;
  while (written < limit) {
    // The last piece shrinks to fit the limit: 100000 announced bytes go out as 65536 and then
    // 34464.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - written));
    std::string frame = body.chunked ? fmt::format("{:x}\r\n{}\r\n", n, std::string_view(block).substr(0, n))
                                     : block.substr(0, n);
    co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    written += n;
    // Counted after the write has finished, and without chunk framing, so a block that fails part
    // way adds nothing.
    sent->fetch_add(n);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, EndlessBody body,
                                  std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), body, sent), asio::detached);
  }
}

}  // namespace

struct EndlessBodyServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

EndlessBodyServer::EndlessBodyServer(EndlessBody body)
    : impl_(std::make_unique<Impl>()), sent_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Spawned before the thread starts, since run() returns at once when the io_context has no work.
  asio::co_spawn(impl_->io, accept_loop(impl_->acceptor, std::move(body), sent_), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

EndlessBodyServer::~EndlessBodyServer() {
  // Stopping makes run() return even while bodies are still being written; without it the join
  // would wait for them.
  impl_->io.stop();
  impl_->thread.join();
}

std::string EndlessBodyServer::endpoint() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor.local_endpoint().port());
}

}  // namespace kb::test
