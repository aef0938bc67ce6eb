#pragma once
// The S3 client: the seven requests the system sends, each an awaitable that
// gives its typed answer or an OperationError in kb::Error. Shared by reference
// counting and only read after creation, so any number of tasks on any
// executors may use one client at once.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/zresult.hpp"
#include "model/zslice.hpp"
#include "src/s3/credentials.hpp"
#include "src/s3/http.hpp"
#include "src/s3/request_runner.hpp"
#include "src/s3/settings.hpp"
#include "src/s3/tls_settings.hpp"
#include "src/s3/xml.hpp"

namespace kb::s3 {

// A success answer whose body carries nothing the caller needs.
struct Answer {
  long status = 0;
  HttpHeaders headers;
};

// Not an aggregate on purpose: g++ 12 miscompiles an aggregate temporary
// passed by value to a coroutine inside `co_await` (its members arrive
// empty or dangling); a constructor makes that form safe.
struct PutObjectInput {
  // The body's slices are sent where they lie, never copied. A template so
  // that a braced `{}` body still means an empty byte vector.
  template <std::same_as<ZBuf> Bytes>
  PutObjectInput(std::string bucket_name, std::string object_key, Bytes bytes,
                 std::string type = "application/octet-stream",
                 std::optional<std::string> encoding = std::nullopt)
      : bucket(std::move(bucket_name)), key(std::move(object_key)), body(std::move(bytes)),
        content_type(std::move(type)), content_encoding(std::move(encoding)) {}
  PutObjectInput(std::string bucket_name, std::string object_key, std::vector<std::uint8_t> bytes,
                 std::string type = "application/octet-stream",
                 std::optional<std::string> encoding = std::nullopt)
      : PutObjectInput(std::move(bucket_name), std::move(object_key), ZBuf(std::move(bytes)),
                       std::move(type), std::move(encoding)) {}

  std::string bucket;
  std::string key;
  ZBuf body;
  std::string content_type;
  std::optional<std::string> content_encoding;  // not sent when absent
};

struct GetObjectOutput {
  long status = 0;
  HttpHeaders headers;
  std::optional<std::string> content_encoding;
  BodyBuffer body;
};

// Whether `error` ended a request whose answer had begun but was cut short or
// garbled on the way: the body cannot be read to its end.
bool is_cut_body(const Error& error);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> create(Credentials credentials,
                                                std::optional<std::string> region,
                                                std::optional<std::string> endpoint_url,
                                                SharedTlsSettings tls, ClientSettings settings = {});
  static Result<std::shared_ptr<Client>> create(std::shared_ptr<CredentialsProvider> credentials,
                                                std::optional<std::string> region,
                                                std::optional<std::string> endpoint_url,
                                                SharedTlsSettings tls, ClientSettings settings = {});
  // A client whose requests go through `transport`, which other clients may
  // share (its connections, TLS sessions and thread); the credentials, the
  // endpoint and the retry waiters stay this client's. `settings` should be
  // those the transport was made with.
  static Result<std::shared_ptr<Client>> create(std::shared_ptr<Transport> transport,
                                                std::shared_ptr<CredentialsProvider> credentials,
                                                std::optional<std::string> region,
                                                std::optional<std::string> endpoint_url,
                                                ClientSettings settings = {});

  // Without a constraint (or an empty one) no configuration body is sent.
  asio::awaitable<Result<Answer>> create_bucket(std::string bucket,
                                                std::optional<std::string> location_constraint);
  asio::awaitable<Result<Answer>> put_object(PutObjectInput input);
  asio::awaitable<Result<GetObjectOutput>> get_object(std::string bucket, std::string key);
  asio::awaitable<Result<Answer>> delete_object(std::string bucket, std::string key);
  // One page of the names that begin with `prefix` (all names without one);
  // pass the previous page's next_continuation_token for the next.
  asio::awaitable<Result<ListPage>> list_objects_v2(std::string bucket,
                                                    std::optional<std::string> continuation_token,
                                                    std::optional<std::string> prefix = std::nullopt);
  // One request (at most 1000 keys); per-key failures come in the result.
  asio::awaitable<Result<DeleteResult>> delete_objects(std::string bucket,
                                                       std::vector<std::optional<std::string>> keys);
  asio::awaitable<Result<Answer>> delete_bucket(std::string bucket);

  const Endpoint& endpoint() const { return context_.endpoint; }

 private:
  explicit Client(RequestContext context) : context_(std::move(context)) {}
  asio::awaitable<Result<HttpResponse>> run(Request request);

  const RequestContext context_;
};

}  // namespace kb::s3
