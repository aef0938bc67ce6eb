#include "src/s3/request_runner.hpp"

#include <chrono>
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
std::optional<std::string> refusal(const S3Request& r) {
  if (r.bucket.empty()) return "The bucket name is empty";
  if (r.operation->addresses_object && r.key.empty()) return "The object name is empty";
  for (const auto& [name, value] : r.headers) {
    if (!is_valid_header_value(value)) {
      return fmt::format("The value of header {} holds a control character", name);
    }
  }
  return std::nullopt;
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

asio::awaitable<Result<HttpResponse>> run_request(const RequestContext& context, S3Request request) {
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
      std::chrono::steady_clock::now() + settings.request_deadline +
      std::chrono::milliseconds(settings.deadline_bytes_per_second > 0
                                    ? body_bytes * 1000 / settings.deadline_bytes_per_second
                                    : 0);
  std::uint64_t bytes_moved = 0;
  bool renewed_after_refusal = false;

  for (int attempt = 1;; ++attempt) {
    auto credentials = co_await context.credentials->current();
    if (!credentials) {
      co_return fail(local_error(op.name, request.bucket, request.key, ErrorKind::InvalidRequest,
                                 credentials.error().to_string()));
    }
    HttpHeaders headers = request.headers;
    headers.emplace_back("Host", target.host_header);
    // Signed again on each attempt: the signature carries the time.
    SigningRequest to_sign{method, target.canonical_uri, request.query, headers, payload_hash};
    const auto now = std::chrono::system_clock::now();
    const Sha256 day_key =
        context.day_keys->key_for(**credentials, context.endpoint.signing_region, amz_day(now));
    SigningParams params{**credentials, context.endpoint.signing_region, "s3", now};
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

    S3Error error;
    if (result) {
      KB_TRACE(log::client(), "{} {} -> HTTP {} (attempt {})", method, target.url, result->status, attempt);
      if (result->status >= 200 && result->status < 300) co_return std::move(*result);
      error = service_error(op.name, request.bucket, request.key,
                            RawResponse{result->status, std::move(result->headers),
                                        std::string(result->body_text())});
    } else {
      KB_TRACE(log::client(), "{} {} -> {} (attempt {})", method, target.url, result.error().message, attempt);
      if (result.error().kind == ErrorKind::InvalidRequest) {
        co_return fail(local_error(op.name, request.bucket, request.key, ErrorKind::InvalidRequest,
                                   std::move(result.error().message)));
      }
      bytes_moved += result.error().bytes_moved;
      error = local_error(op.name, request.bucket, request.key, result.error().kind,
                          std::move(result.error().message));
      error.permanent = result.error().permanent;
      error.connection_failure = result.error().connection_failure;
    }
    error.attempts = attempt;
    // Temporary credentials the store no longer takes: fresh ones get one more attempt.
    if (!renewed_after_refusal && context.credentials->renewable() && is_refused_token(error.code)) {
      renewed_after_refusal = true;
      co_await context.credentials->renew_rejected(*credentials);
      continue;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto wait = settings.retry.next_delay(error, RetryState{attempt, bytes_moved, remaining},
                                                jitter_random());
    if (!wait) co_return fail(std::move(error));
    // A bounded number of requests wait; the rest fail at once rather than
    // pile up while the store is away.
    WaitingSlot slot(*context.waiting_retries);
    if (slot.count > settings.retry.max_waiting_requests) {
      KB_DEBUG(log::client(), "{} {}: not retried, {} requests already wait for a retry", method,
               target.url, settings.retry.max_waiting_requests);
      co_return fail(std::move(error));
    }
    timer.expires_after(*wait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kb::s3
