#pragma once
// Sends one S3 request: checks it, signs every attempt, and retries what the
// policy allows, waiting on a timer of the caller's executor in between.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "src/s3/credentials.hpp"
#include "src/s3/credentials/provider.hpp"
#include "src/s3/endpoint.hpp"
#include "src/s3/error.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/http.hpp"
#include "src/s3/operations.hpp"
#include "src/s3/retry_quota.hpp"
#include "src/s3/send_rate.hpp"
#include "src/s3/settings.hpp"
#include "src/s3/transport.hpp"

namespace kb::s3 {

// The key that signs a client's requests of one day: four HMACs, half the
// cost of signing a small request, derived once a day instead of each time.
class DayKeyCache {
 public:
  Sha256 key_for(const Credentials& credentials, std::string_view region, std::string_view day);

 private:
  std::mutex mutex_;
  std::string day_;
  std::string region_;
  std::string access_key_id_;
  SecretString secret_;
  Sha256 key_{};
};

// What every request of one client shares; its fields are never replaced
// after creation (the quota and the send rate change inside, under a lock).
struct RequestContext {
  std::shared_ptr<Transport> transport;
  Endpoint endpoint;
  // Asked at each attempt: temporary credentials change while a client lives.
  std::shared_ptr<CredentialsProvider> credentials;
  ClientSettings settings;
  // Requests of this client now waiting for a retry.
  std::shared_ptr<std::atomic<int>> waiting_retries = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DayKeyCache> day_keys = std::make_shared<DayKeyCache>();
  // Objects of their own, so that clients may one day share them.
  std::shared_ptr<RetryQuota> retry_quota = std::make_shared<RetryQuota>(settings.retry_quota);
  std::shared_ptr<SendRate> send_rate = std::make_shared<SendRate>(settings.send_rate);
};

// A constructor rather than an aggregate: see PutObjectInput.
struct Request {
  Request(const OperationInfo& op, std::string bucket_name, std::string object_key = {})
      : operation(&op), bucket(std::move(bucket_name)), key(std::move(object_key)) {}

  const OperationInfo* operation;
  std::string bucket;
  std::string key;  // empty for bucket operations
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  HttpHeaders headers;  // besides Host and the signature's
  SharedBody body;
  bool bounded_answer = false;  // an XML answer, read within the settings' bound
};

// A 2xx answer, or the OperationError (in kb::Error) of the last attempt; when the
// deadline cuts an attempt after the store has answered, that answer. A
// retry that meets one of the operation's `done_when_met_on_retry` codes is
// a success. Every attempt and every wait (between attempts, for the
// client's retry quota and send rate) ends by the request's deadline.
asio::awaitable<Result<HttpResponse>> run_request(const RequestContext& context, Request request);

}  // namespace kb::s3
