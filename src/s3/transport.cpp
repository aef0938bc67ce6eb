#include "src/s3/transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "src/s3/curl_transfer.hpp"

namespace kb::s3 {
namespace {

// A transfer ended while its name resolves leaves libcurl's resolver thread
// behind, to end when the resolver answers: libcurl stays mapped for it for
// the process's life, even once this library is unloaded.
void pin_libcurl() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 && info.dli_fname != nullptr) {
    [[maybe_unused]] void* pinned = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

bool global_curl_ready() {
  static const bool ready = [] {
    pin_libcurl();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}

constexpr const char* kShutDown = "The S3 transport was shut down";
constexpr std::chrono::seconds kKeepPagesWhenIdle{1};
// Often enough to keep deadlines to well within the 250 ms wakeups, rarely
// enough that a busy transport does not walk its transfers on every event.
constexpr std::chrono::milliseconds kDeadlineCheckEvery{50};

constexpr std::chrono::milliseconds kRetryDeliveryAfter{10};

struct Pending {
  std::unique_ptr<CurlTransfer> transfer;
  Transport::Completion done;
};

// TLS sessions shared by every transfer of the transport, so a new connection
// to the endpoint resumes a session any earlier one made instead of paying a
// full handshake; easy handles use it from the submitting and transfer threads.
class SessionShare {
 public:
  SessionShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Every easy handle that used it is gone by then.
  ~SessionShare() {
    if (share_) curl_share_cleanup(share_);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // Without a share (no memory for one) the handle keeps its own sessions.
  void attach(CURL* easy) const {
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min(static_cast<std::size_t>(data), std::size_t{CURL_LOCK_DATA_LAST});
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

}  // namespace

// Only the transfer thread touches the multi handle and the running
// transfers; other threads meet it at the mutex-guarded intake queue.
// libcurl is driven by socket events: a wakeup serves only the sockets that
// are ready, not every running transfer. (curl_multi_poll with
// curl_multi_wakeup, which walks every transfer on each wakeup, measured up
// to a fifth slower with 64 small requests in flight.)
struct Transport::Impl {
  ClientSettings settings;
  SharedTlsSettings tls;
  CURLM* multi = nullptr;
  int poller = -1;  // epoll set of libcurl's sockets and `wakeup`
  int wakeup = -1;  // eventfd written when the intake queue fills or stops
  std::thread thread;
  SessionShare sessions;  // outlives `handles`, whose easy handles use it
  std::shared_ptr<PagePool> pages = std::make_shared<PagePool>();
  std::shared_ptr<EasyHandles> handles;
  // When libcurl wants its timeouts run; nullopt while it wants none.
  std::optional<std::chrono::steady_clock::time_point> curl_due;

  std::mutex mutex;
  std::vector<Pending> intake;
  bool stopping = false;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (poller >= 0) ::close(poller);
    if (wakeup >= 0) ::close(wakeup);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeup, &one, sizeof one);  // a full counter still wakes
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto* impl = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(impl->poller, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
    if (::epoll_ctl(impl->poller, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(impl->poller, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (timeout_ms < 0) {
      impl->curl_due.reset();
    } else {
      impl->curl_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void run() {
    std::unordered_map<CURL*, Pending> running;
    auto busy_until = std::chrono::steady_clock::now();
    auto next_deadline_check = busy_until;
    std::array<epoll_event, 64> events{};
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

      // Woken at least every 250 ms, so a deadline is kept to about that.
      auto now = std::chrono::steady_clock::now();
      auto wait = std::chrono::milliseconds(running.empty() ? 1000 : 250);
      if (curl_due) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(*curl_due - now, std::chrono::steady_clock::duration::zero())));
      }
      const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                     static_cast<int>(wait.count()));
      int still_running = 0;
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeup) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto n = ::read(wakeup, &count, sizeof count);
          continue;
        }
        int flags = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &still_running);
      }
      if (curl_due && std::chrono::steady_clock::now() >= *curl_due) {
        curl_due.reset();
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still_running);
      }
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
        deliver(p.done, result);
      }
      now = std::chrono::steady_clock::now();
      if (now >= next_deadline_check) {
        end_transfers_past_deadline(running);
        next_deadline_check = now + kDeadlineCheckEvery;
      }
      // Kept pages and handles serve the next requests while requests come;
      // an idle transport holds none for long.
      if (!running.empty()) {
        busy_until = now + kKeepPagesWhenIdle;
      } else if (now >= busy_until) {
        pages->clear();
        handles->clear();
      }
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
      deliver(p.done, result);
    }
  }

  static void fail(Pending& p, std::string message) {
    p.transfer.reset();
    HttpResult result = std::unexpected(TransportError{ErrorKind::Transport, std::move(message)});
    deliver(p.done, result);
  }

  // A completion short of memory is tried again rather than let the
  // exception end the transfer thread, and with it the process.
  static void deliver(Completion& done, HttpResult& result) {
    for (;;) {
      try {
        done(result);
        return;
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kRetryDeliveryAfter);
      }
    }
  }
};

Result<std::shared_ptr<Transport>> Transport::create(const ClientSettings& settings,
                                                     SharedTlsSettings tls) {
  if (!global_curl_ready()) return KB_FAIL("libcurl could not be initialised");
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->tls = std::move(tls);
  impl->handles = std::make_shared<EasyHandles>(static_cast<std::size_t>(std::max(1L, settings.max_connections)));
  impl->multi = curl_multi_init();
  if (!impl->multi) return KB_FAIL("libcurl could not create a multi handle");
  impl->poller = ::epoll_create1(EPOLL_CLOEXEC);
  impl->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->poller < 0 || impl->wakeup < 0) {
    return KB_FAIL("Could not set up the S3 transport's event polling: {}", std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl->wakeup;
  if (::epoll_ctl(impl->poller, EPOLL_CTL_ADD, impl->wakeup, &ev) != 0) {
    return KB_FAIL("Could not set up the S3 transport's event polling: {}", std::strerror(errno));
  }
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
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
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Transport::submit(HttpRequest request, Completion done) {
  auto transfer =
      CurlTransfer::make(std::move(request), impl_->settings, impl_->tls.get(), impl_->pages, impl_->handles);
  if (!transfer) {
    HttpResult refused = std::unexpected(std::move(transfer.error()));
    Impl::deliver(done, refused);
    return;
  }
  impl_->sessions.attach((*transfer)->easy());
  bool queued = false;
  bool first = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      // A request behind others is seen with them: their wakeup is pending.
      first = impl_->intake.empty();
      impl_->intake.push_back(Pending{std::move(*transfer), std::move(done)});
      queued = true;
    }
  }
  if (first) {
    impl_->wake();
  } else if (!queued) {
    HttpResult shut = std::unexpected(TransportError{ErrorKind::Transport, kShutDown});
    Impl::deliver(done, shut);
  }
}

}  // namespace kb::s3
