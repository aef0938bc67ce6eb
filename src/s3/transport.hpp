#pragma once
// HTTP transport on one libcurl multi handle, driven by a thread the
// transport owns. Many transfers run at once over kept-alive connections;
// each completion is handed to the awaiting operation's own executor, so no
// runtime thread ever blocks on the network and the transport keeps working
// whichever runtime started a request, even after that runtime has stopped.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "model/zresult.hpp"
#include "src/s3/http.hpp"
#include "src/s3/settings.hpp"
#include "src/s3/tls_settings.hpp"

namespace kb::s3 {

class Transport {
 public:
  // Runs on the transfer thread. It may throw std::bad_alloc when it cannot
  // hand the result on for want of memory: it is then called again, with the
  // same result, until it can.
  using Completion = std::move_only_function<void(HttpResult&)>;

  static Result<std::shared_ptr<Transport>> create(const ClientSettings& settings,
                                                   SharedTlsSettings tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Completes with `void(HttpResult)` on the handler's associated executor.
  // That executor's context counts the request as outstanding work, so a
  // context that is joined (not stopped) waits for it; a context must not be
  // destroyed while requests it awaits are in flight.
  template <class Token>
  auto async_send(HttpRequest request, Token&& token) {
    return asio::async_initiate<Token, void(HttpResult)>(
        [this](auto handler, HttpRequest req) {
          // Tracked work keeps the handler's context from running out of work
          // while the transfer thread holds the request.
          auto work = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
          // Made on the caller's thread, so that a post that fails for want
          // of memory loses neither the handler nor the result.
          using Delivery = PendingDelivery<decltype(handler), decltype(work)>;
          auto delivery = std::make_shared<Delivery>(std::move(handler), std::move(work));
          submit(std::move(req), [delivery](HttpResult& r) {
            if (!delivery->result) delivery->result.emplace(std::move(r));
            asio::post(delivery->work, [delivery] { std::move(delivery->handler)(std::move(*delivery->result)); });
          });
        },
        token, std::move(request));
  }

  // Runs `done` on the transfer thread: it must only hand the result on.
  void submit(HttpRequest request, Completion done);

  struct Impl;

 private:
  template <class Handler, class Work>
  struct PendingDelivery {
    PendingDelivery(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    Handler handler;
    Work work;
    std::optional<HttpResult> result;
  };

  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kb::s3
