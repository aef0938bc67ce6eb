#include "src/s3/transport.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "src/s3/curl_transfer.hpp"

namespace kb::s3 {
namespace {

bool global_curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

constexpr const char* kShutDown = "The S3 transport was shut down";
constexpr std::chrono::seconds kKeepPagesWhenIdle{1};

struct Pending {
  std::unique_ptr<CurlTransfer> transfer;
  Transport::Completion done;
};

}  // namespace

// Only the transfer thread touches the multi handle and the running
// transfers; other threads meet it at the mutex-guarded intake queue.
struct Transport::Impl {
  ClientSettings settings;
  SharedTlsSettings tls;
  CURLM* multi = nullptr;
  std::thread thread;
  std::shared_ptr<PagePool> pages = std::make_shared<PagePool>();

  std::mutex mutex;
  std::vector<Pending> intake;
  bool stopping = false;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void run() {
    std::unordered_map<CURL*, Pending> running;
    auto busy_until = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<Pending> fresh;
      bool stop;
      {
        std::lock_guard lock(mutex);
        fresh.swap(intake);
        stop = stopping;
      }
      if (stop) {
        for (auto& p : fresh) fail(p, kShutDown);
        for (auto& [easy, p] : running) {
          curl_multi_remove_handle(multi, easy);
          fail(p, kShutDown);
        }
        return;
      }
      for (auto& p : fresh) {
        CURL* easy = p.transfer->easy();
        if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
          fail(p, curl_multi_strerror(rc));
          continue;
        }
        running.emplace(easy, std::move(p));
      }

      int still_running = 0;
      curl_multi_perform(multi, &still_running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto node = running.extract(easy);
        if (node.empty()) continue;
        Pending& p = node.mapped();
        HttpResult result = p.transfer->finish(code);
        p.transfer.reset();
        std::move(p.done)(std::move(result));
      }
      end_transfers_past_deadline(running);
      // Kept pages serve the next bodies while requests come; an idle
      // transport holds none for long.
      const auto now = std::chrono::steady_clock::now();
      if (!running.empty()) {
        busy_until = now + kKeepPagesWhenIdle;
      } else if (now >= busy_until) {
        pages->clear();
      }
      // Woken at least every 250 ms, so a deadline is kept to about that.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? 1000 : 250, nullptr);
    }
  }

  // Checked here rather than by a libcurl time-out: an answer's length, known
  // only once it starts, moves the deadline on.
  void end_transfers_past_deadline(std::unordered_map<CURL*, Pending>& running) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second.transfer->past_deadline(now)) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi, it->first);
      Pending p = std::move(it->second);
      it = running.erase(it);
      HttpResult result = p.transfer->finish_past_deadline();
      p.transfer.reset();
      std::move(p.done)(std::move(result));
    }
  }

  static void fail(Pending& p, std::string message) {
    p.transfer.reset();
    std::move(p.done)(std::unexpected(TransportError{ErrorKind::Transport, std::move(message)}));
  }
};

Result<std::shared_ptr<Transport>> Transport::create(const ClientSettings& settings,
                                                     SharedTlsSettings tls) {
  if (!global_curl_ready()) return KB_FAIL("libcurl could not be initialised");
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->tls = std::move(tls);
  impl->multi = curl_multi_init();
  if (!impl->multi) return KB_FAIL("libcurl could not create a multi handle");
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_connections);
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, settings.max_connections);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return KB_FAIL("Could not start the S3 transfer thread: {}", e.what());
  }
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Transport::submit(HttpRequest request, Completion done) {
  auto transfer = CurlTransfer::make(std::move(request), impl_->settings, impl_->tls.get(), impl_->pages);
  if (!transfer) {
    std::move(done)(std::unexpected(std::move(transfer.error())));
    return;
  }
  bool queued = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->intake.push_back(Pending{std::move(*transfer), std::move(done)});
      queued = true;
    }
  }
  if (queued) {
    curl_multi_wakeup(impl_->multi);
  } else {
    std::move(done)(std::unexpected(TransportError{ErrorKind::Transport, kShutDown}));
  }
}

}  // namespace kb::s3
