#include "src/s3/request_runner.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <span>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/log/log.hpp"
#include "src/s3/error_codes.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/sigv4.hpp"

namespace kb::s3 {
namespace {

std::uint64_t jitter_random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// Refusals that need no network: they would fail on every attempt.
std::optional<std::string> refusal(const Request& r) {
  if (r.bucket.empty()) return "The bucket name is empty";
  if (r.operation->addresses_object && r.key.empty()) return "The object name is empty";
  // Our header names are constants: a control character can only be in a value.
  if (const auto* bad = first_unsendable_header(r.headers)) {
    return fmt::format("The value of header {} holds a control character", bad->first);
  }
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Waits on `timer` until `ask` grants (gives zero; otherwise it says how long
// until it may), up to `latest`; `first` is its first answer. A wait adds up
// to as much again at random, so requests waiting together do not all ask
// at once.
asio::awaitable<bool> granted(asio::steady_timer& timer, Clock::time_point latest,
                              std::chrono::milliseconds first,
                              std::function<std::chrono::milliseconds()> ask) {
  for (auto wait = first; wait.count() > 0; wait = ask()) {
    const auto now = Clock::now();
    if (now + wait > latest) co_return false;
    const auto spread = std::chrono::milliseconds(
        static_cast<std::int64_t>(jitter_random() % static_cast<std::uint64_t>(wait.count() + 1)));
    timer.expires_at(std::min(latest, now + wait + spread));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

bool done_by_earlier_attempt(const OperationInfo& op, const OperationError& answer) {
  for (std::string_view code : op.done_when_met_on_retry) {
    if (answer.code == code) return true;
  }
  return false;
}

// A deadline that cuts an attempt after the store had answered says less
// than that answer: the answer is reported, with the deadline.
OperationError final_error(OperationError error, const std::optional<OperationError>& last_answer) {
  if (error.kind != ErrorKind::Timeout || !last_answer) return error;
  OperationError answered = *last_answer;
  answered.attempts = error.attempts;
  answered.message += fmt::format(" (then the request's deadline ended attempt {}: {})", error.attempts,
                                  error.message);
  return answered;
}

// Held while a request waits for a retry, released however the wait ends.
struct WaitingSlot {
  explicit WaitingSlot(std::atomic<int>& c) : counter(c), count(c.fetch_add(1) + 1) {}
  ~WaitingSlot() { counter.fetch_sub(1); }
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  std::atomic<int>& counter;
  int count;  // waiting requests, this one included
};

}  // namespace

Sha256 DayKeyCache::key_for(const Credentials& credentials, std::string_view region, std::string_view day) {
  std::lock_guard lock(mutex_);
  if (day != day_ || region != region_ || credentials.access_key_id != access_key_id_ ||
      !(credentials.secret_access_key == secret_)) {
    key_ = signing_key(credentials.secret_access_key.expose(), day, region, "s3");
    day_ = day;
    region_ = region;
    access_key_id_ = credentials.access_key_id;
    secret_ = credentials.secret_access_key;
  }
  return key_;
}

asio::awaitable<Result<HttpResponse>> run_request(const RequestContext& context, Request request) {
  const OperationInfo& op = *request.operation;
  if (auto why = refusal(request)) {
    co_return fail(local_error(op.name, request.bucket, request.key, ErrorKind::InvalidRequest, *why));
  }
  const Target target = object_target(context.endpoint, request.bucket, request.key, request.query);
  const std::string payload_hash =
      request.body ? sha256_hex(request.body.bytes().slices()) : std::string(kEmptyPayloadSha256);
  const std::string method(op.method);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const ClientSettings& settings = context.settings;
  const std::size_t body_bytes = request.body.size();
  const auto deadline =
      Clock::now() + settings.request_deadline +
      std::chrono::milliseconds(settings.deadline_bytes_per_second > 0
                                    ? body_bytes * 1000 / settings.deadline_bytes_per_second
                                    : 0);
  // Waits for the quota and the send rate end here, leaving room for the attempt.
  const auto latest_send = deadline - settings.retry.last_attempt_room;
  std::uint64_t bytes_moved = 0;
  std::optional<OperationError> failure;      // the previous attempt's
  std::optional<OperationError> last_answer;  // the store's last error answer
  bool may_have_acted = false;                // an attempt may have reached the store
  double last_draw = 0;                       // what the last retry drew from the quota
  bool renewed_after_refusal = false;

  for (int attempt = 1;; ++attempt) {
    if (failure && settings.abandon && settings.abandon->load()) {
      failure->message += " (not retried: the process is ending)";
      co_return fail(final_error(std::move(*failure), last_answer));
    }
    // Asked here first: while the store keeps up, no wait is set up at all.
    const auto send_turn = [&] { return context.send_rate->acquire(Clock::now()); };
    if (const auto wait = send_turn();
        wait.count() > 0 && !co_await granted(timer, latest_send, wait, send_turn)) {
      KB_DEBUG(log::client(), "{} {}: not sent, the store throttles this client to {:.1f} requests a second",
               method, target.url, context.send_rate->limit().value_or(0));
      if (failure) co_return fail(final_error(std::move(*failure), last_answer));
      co_return fail(local_error(
          op.name, request.bucket, request.key, ErrorKind::Timeout,
          fmt::format("Not sent within the request's deadline: the store throttles this client, "
                      "which sends at most {:.1f} requests a second",
                      context.send_rate->limit().value_or(0))));
    }

    SharedCredentials credentials = context.credentials->at_hand();
    if (!credentials) {
      auto awaited = co_await context.credentials->current();
      if (!awaited) {
        co_return fail(local_error(op.name, request.bucket, request.key, ErrorKind::InvalidRequest,
                                   awaited.error().to_string()));
      }
      credentials = std::move(*awaited);
    }
    HttpHeaders headers = request.headers;
    headers.emplace_back("Host", target.host_header);
    // Signed again on each attempt: the signature carries the time.
    SigningRequest to_sign{method, target.canonical_uri, request.query, headers, payload_hash};
    const auto now = std::chrono::system_clock::now();
    const Sha256 day_key =
        context.day_keys->key_for(*credentials, context.endpoint.signing_region, amz_day(now));
    SigningParams params{*credentials, context.endpoint.signing_region, "s3", now};
    params.day_key = &day_key;
    auto signature_headers = sign(to_sign, params);
    headers.insert(headers.end(), std::make_move_iterator(signature_headers.begin()),
                   std::make_move_iterator(signature_headers.end()));

    HttpRequest http{.method = method,
                     .url = target.url,
                     .headers = std::move(headers),
                     .body = request.body,
                     .max_body_bytes = request.bounded_answer ? settings.max_xml_body_bytes
                                                              : settings.max_object_body_bytes,
                     .deadline = deadline,
                     .deadline_bytes_per_second = settings.deadline_bytes_per_second};
    HttpResult result = co_await context.transport->async_send(std::move(http), asio::use_awaitable);

    OperationError error;
    bool reached_store = false;
    if (result) {
      KB_TRACE(log::client(), "{} {} -> HTTP {} (attempt {})", method, target.url, result->status, attempt);
      if (result->status >= 200 && result->status < 300) {
        context.retry_quota->succeeded(last_draw, Clock::now());
        context.send_rate->succeeded(Clock::now());
        co_return std::move(*result);
      }
      bytes_moved += body_bytes + result->body.size();
      error = service_error(op.name, request.bucket, request.key,
                            RawResponse{result->status, std::move(result->headers),
                                        std::string(result->body_text())});
      if (may_have_acted && done_by_earlier_attempt(op, error)) {
        KB_DEBUG(log::client(), "{} {}: {} on attempt {}, so an earlier attempt did it", method,
                 target.url, error.code, attempt);
        co_return HttpResponse{result->status, error.raw ? error.raw->headers : HttpHeaders{}, {}};
      }
      if (is_throttling(error)) {
        context.send_rate->throttled(Clock::now());
      } else {
        // A throttled request was not carried out; any other error answer
        // (a 500 above all) may come after the store acted.
        reached_store = result->status >= 500;
      }
    } else {
      KB_TRACE(log::client(), "{} {} -> {} (attempt {})", method, target.url, result.error().message, attempt);
      if (result.error().kind == ErrorKind::InvalidRequest) {
        co_return fail(local_error(op.name, request.bucket, request.key, ErrorKind::InvalidRequest,
                                   std::move(result.error().message)));
      }
      bytes_moved += result.error().bytes_moved;
      reached_store = result.error().request_sent;
      error = local_error(op.name, request.bucket, request.key, result.error().kind,
                          std::move(result.error().message));
      error.permanent = result.error().permanent;
      error.connection_failure = result.error().connection_failure;
      error.answer_cut = result.error().answer_cut;
    }
    may_have_acted = may_have_acted || reached_store;
    error.attempts = attempt;
    if (error.kind == ErrorKind::Service) last_answer = error;
    // Temporary credentials the store no longer takes: fresh ones get one more attempt.
    if (!renewed_after_refusal && context.credentials->renewable() && is_refused_token(error.code)) {
      renewed_after_refusal = true;
      co_await context.credentials->renew_rejected(credentials);
      continue;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = settings.retry.next_delay(error, RetryState{attempt, bytes_moved, remaining},
                                                jitter_random());
    if (!wait) co_return fail(final_error(std::move(error), last_answer));
    // A bounded number of requests wait; the rest fail at once rather than
    // pile up while the store is away.
    WaitingSlot slot(*context.waiting_retries);
    if (slot.count > settings.retry.max_waiting_requests) {
      KB_DEBUG(log::client(), "{} {}: not retried, {} requests already wait for a retry", method,
               target.url, settings.retry.max_waiting_requests);
      co_return fail(final_error(std::move(error), last_answer));
    }
    timer.expires_after(*wait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const double cost = context.retry_quota->cost_of(error);
    const auto draw = [&] { return context.retry_quota->draw(cost, Clock::now()); };
    if (const auto wait = draw();
        wait.count() > 0 && !co_await granted(timer, latest_send, wait, draw)) {
      KB_DEBUG(log::client(), "{} {}: not retried, the client's retry quota stays spent until the deadline",
               method, target.url);
      co_return fail(final_error(std::move(error), last_answer));
    }
    last_draw = cost;
    failure = std::move(error);
  }
}

}  // namespace kb::s3
