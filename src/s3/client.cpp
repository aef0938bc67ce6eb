/*
 * Turns each S3 operation into a Request, sends it through run() and reshapes the HTTP response
 * into the operation's own result. The create() overloads feed into one another until the last
 * resolves the endpoint and builds the client. A failed request ends the operation at KB_CO_TRY,
 * so the code after it sees only successful responses. The two operations that read XML have one
 * more way to fail, an answer that does not parse, which unreadable_answer() turns into an error.
 */
#include "src/s3/client.hpp"

#include <span>

#include <fmt/format.h>

#include "src/s3/error_codes.hpp"
#include "src/s3/hashing.hpp"
#include "src/s3/operations.hpp"

namespace kb::s3 {
namespace {

// Copies the text, so the request body does not depend on the string it was made from.
SharedBody shared_text(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// Drops the body and moves the headers out, so the response is spent afterwards.
Answer answer_of(HttpResponse&& r) { return Answer{r.status, std::move(r.headers)}; }

// A 200 answer whose XML does not parse: an error answer in disguise when it
// holds an <Error> document, a malformed answer otherwise.
Error unreadable_answer(const OperationInfo& op, std::string_view bucket, HttpResponse&& r,
                        const Error& parse_error) {
  // The body becomes a string of its own because the error keeps the raw answer. It has to be
  // examined before `raw` is moved into service_error().
  RawResponse raw{r.status, std::move(r.headers), std::string(r.body_text())};
  if (parse_error_body(raw.body)) return service_error(op.name, bucket, "", std::move(raw));
  // Keeps the status, headers and body for diagnosis and replaces only the message with the
  // parser's reason.
  OperationError e = service_error(op.name, bucket, "", std::move(raw));
  e.message = fmt::format("Unreadable answer: {}", parse_error.to_string());
  return e;
}

}  // namespace

// Errors of another type, service errors and transport failures before any answer all give false.
bool is_cut_body(const Error& error) {
  const OperationError* e = error.template as<OperationError>();
  return e != nullptr && e->kind == ErrorKind::Transport && e->answer_cut;
}

Result<std::shared_ptr<Client>> Client::create(Credentials credentials,
                                               std::optional<std::string> region,
                                               std::optional<std::string> endpoint_url,
                                               SharedTlsSettings tls, ClientSettings settings) {
  // Fixed credentials are wrapped in a provider, so the client deals with one kind of source only.
  return create(CredentialsProvider::fixed(std::move(credentials)), std::move(region),
                std::move(endpoint_url), std::move(tls), std::move(settings));
}

Result<std::shared_ptr<Client>> Client::create(std::shared_ptr<CredentialsProvider> credentials,
                                               std::optional<std::string> region,
                                               std::optional<std::string> endpoint_url,
                                               SharedTlsSettings tls, ClientSettings settings) {
  // The transport reads `settings` before they are moved into the next overload; keep that order.
  // If it cannot be made, its error is returned before the endpoint is looked at.
  auto transport = Transport::create(settings, std::move(tls));
  KB_TRY(transport);
  return create(std::move(*transport), std::move(credentials), std::move(region),
                std::move(endpoint_url), std::move(settings));
}

Result<std::shared_ptr<Client>> Client::create(std::shared_ptr<Transport> transport,
                                               std::shared_ptr<CredentialsProvider> credentials,
                                               std::optional<std::string> region,
                                               std::optional<std::string> endpoint_url,
                                               ClientSettings settings) {
  // A missing region is passed on as an empty string, leaving resolve_endpoint() to accept or
  // refuse it.
  auto endpoint = resolve_endpoint(endpoint_url, region.value_or(""));
  KB_TRY(endpoint);
  // The constructor is private, which rules out make_shared. Handing the client straight to a
  // shared_ptr is also what makes shared_from_this() work in the operations.
  return std::shared_ptr<Client>(new Client(RequestContext{
      std::move(transport), std::move(*endpoint), std::move(credentials), std::move(settings)}));
}

// This coroutine holds only a bare `this`; the `self` in each calling operation keeps `context_`
// alive until it finishes.
asio::awaitable<Result<HttpResponse>> Client::run(Request request) {
  co_return co_await run_request(context_, std::move(request));
}

// An asio awaitable does not start until it is awaited, so `self` is taken only then and the
// caller must hold the client up to that point. The parameters are taken by value for the same
// reason: they live in the coroutine's frame.
asio::awaitable<Result<Answer>> Client::create_bucket(std::string bucket,
                                                      std::optional<std::string> location_constraint) {
  auto self = shared_from_this();  // the client outlives each of its requests
  Request req(kCreateBucket, std::move(bucket));
  if (location_constraint && !location_constraint->empty()) {
    req.body = shared_text(create_bucket_configuration(*location_constraint));
    req.headers.emplace_back("Content-Type", "application/xml");
  }
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  co_return answer_of(std::move(*r));
}

asio::awaitable<Result<Answer>> Client::put_object(PutObjectInput input) {
  auto self = shared_from_this();  // the client outlives each of its requests
  Request req(kPutObject, std::move(input.bucket), std::move(input.key));
  req.headers.emplace_back("Content-Type", std::move(input.content_type));
  if (input.content_encoding) req.headers.emplace_back("Content-Encoding", std::move(*input.content_encoding));
  // Moves the slices, not their bytes, into the request.
  req.body = std::move(input.body);
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  co_return answer_of(std::move(*r));
}

asio::awaitable<Result<GetObjectOutput>> Client::get_object(std::string bucket, std::string key) {
  auto self = shared_from_this();  // the client outlives each of its requests
  Request req(kGetObject, std::move(bucket), std::move(key));
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  // The body's buffer is handed over without a copy and is not decoded, whatever its
  // Content-Encoding says.
  GetObjectOutput out{r->status, {}, std::nullopt, std::move(r->body)};
  // Has to precede the move of the headers, which would leave nothing to look up.
  if (auto ce = r->header("Content-Encoding")) out.content_encoding = std::string(*ce);
  out.headers = std::move(r->headers);
  co_return out;
}

// S3 also reports success for a key that does not exist, so a good answer does not prove there was
// an object.
asio::awaitable<Result<Answer>> Client::delete_object(std::string bucket, std::string key) {
  auto self = shared_from_this();  // the client outlives each of its requests
  Request req(kDeleteObject, std::move(bucket), std::move(key));
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  co_return answer_of(std::move(*r));
}

asio::awaitable<Result<ListPage>> Client::list_objects_v2(std::string bucket,
                                                          std::optional<std::string> continuation_token,
                                                          std::optional<std::string> prefix) {
  auto self = shared_from_this();  // the client outlives each of its requests
  // `bucket` is copied, not moved, because the error for an unreadable answer still needs it.
  Request req(kListObjectsV2, bucket);
  req.query.emplace_back("list-type", "2");
  if (continuation_token) req.query.emplace_back("continuation-token", std::move(*continuation_token));
  if (prefix && !prefix->empty()) req.query.emplace_back("prefix", std::move(*prefix));
  req.bounded_answer = true;
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  auto page = parse_list_objects_v2(r->body_text(), context_.settings.max_xml_body_bytes);
  // The response is given up here, which is fine as the parse error lives in `page`.
  if (!page) co_return fail(unreadable_answer(kListObjectsV2, bucket, std::move(*r), page.error()));
  co_return std::move(*page);
}

asio::awaitable<Result<DeleteResult>> Client::delete_objects(std::string bucket,
                                                             std::vector<std::optional<std::string>> keys) {
  auto self = shared_from_this();  // the client outlives each of its requests
  // Built once and used for both the digest and the body. S3 refuses the request when Content-MD5
  // does not match the bytes sent, so the document must not change in between.
  const std::string document = delete_objects_request(keys);
  Request req(kDeleteObjects, bucket);
  // The bare `delete` parameter is what marks this request as a multi-object delete.
  req.query.emplace_back("delete", "");
  req.headers.emplace_back("Content-Type", "application/xml");
  req.headers.emplace_back("Content-MD5", md5_base64(document));
  req.body = shared_text(document);
  req.bounded_answer = true;
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  auto result = parse_delete_result(r->body_text(), context_.settings.max_xml_body_bytes);
  if (!result) co_return fail(unreadable_answer(kDeleteObjects, bucket, std::move(*r), result.error()));
  co_return std::move(*result);
}

// S3 refuses to delete a bucket that still holds objects; that refusal arrives as an error from
// run().
asio::awaitable<Result<Answer>> Client::delete_bucket(std::string bucket) {
  auto self = shared_from_this();  // the client outlives each of its requests
  Request req(kDeleteBucket, std::move(bucket));
  auto r = co_await run(std::move(req));
  KB_CO_TRY(r);
  co_return answer_of(std::move(*r));
}

}  // namespace kb::s3
