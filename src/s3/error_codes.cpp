/*
 * Classifies S3 error codes and builds the error values that operations return. One constant table
 * maps a code to its category and to whether a retry makes sense; lookup_error_code() searches it,
 * and is_retryable() falls back to the HTTP status when the code is not there. service_error()
 * fills an error from a server's answer, taking the body first and then headers for what the body
 * lacks or for hints. local_error() builds one from a kind and a message alone, with no answer
 * attached.
 */
#include "src/s3/error_codes.hpp"

#include <array>

#include "src/s3/http.hpp"
#include "src/s3/xml.hpp"

namespace kb::s3 {
namespace {

using C = ErrorCategory;

// The array's size is deduced from its rows, so a new code needs only a new row, with
// ErrorCodeInfo spelled out for the deduction to work. Keep each code to one row: the lookup stops
// at the first match, and a second row would never be reached.
constexpr std::array kTable = {
    // Bucket state.
    ErrorCodeInfo{"BucketAlreadyOwnedByYou", C::AlreadyOwned, false},
    ErrorCodeInfo{"BucketAlreadyExists", C::Conflict, false},
    ErrorCodeInfo{"BucketNotEmpty", C::Conflict, false},
    ErrorCodeInfo{"OperationAborted", C::Conflict, false},
    ErrorCodeInfo{"NoSuchBucket", C::NotFound, false},
    ErrorCodeInfo{"NoSuchKey", C::NotFound, false},
    ErrorCodeInfo{"NoSuchUpload", C::NotFound, false},
    // Who is asking.
    ErrorCodeInfo{"AccessDenied", C::AccessDenied, false},
    ErrorCodeInfo{"AllAccessDisabled", C::AccessDenied, false},
    ErrorCodeInfo{"AccountProblem", C::AccessDenied, false},
    ErrorCodeInfo{"InvalidAccessKeyId", C::AccessDenied, false},
    ErrorCodeInfo{"SignatureDoesNotMatch", C::AccessDenied, false},
    ErrorCodeInfo{"RequestTimeTooSkewed", C::AccessDenied, false},
    ErrorCodeInfo{"ExpiredToken", C::AccessDenied, false},
    ErrorCodeInfo{"InvalidToken", C::AccessDenied, false},
    ErrorCodeInfo{"TokenRefreshRequired", C::AccessDenied, false},
    ErrorCodeInfo{"AuthorizationHeaderMalformed", C::AccessDenied, false},
    // What is asked.
    ErrorCodeInfo{"InvalidLocationConstraint", C::BadRequest, false},
    ErrorCodeInfo{"IllegalLocationConstraintException", C::BadRequest, false},
    ErrorCodeInfo{"BadDigest", C::BadRequest, false},
    ErrorCodeInfo{"InvalidDigest", C::BadRequest, false},
    ErrorCodeInfo{"MissingContentMD5", C::BadRequest, false},
    ErrorCodeInfo{"MalformedXML", C::BadRequest, false},
    ErrorCodeInfo{"InvalidArgument", C::BadRequest, false},
    ErrorCodeInfo{"InvalidBucketName", C::BadRequest, false},
    ErrorCodeInfo{"InvalidRequest", C::BadRequest, false},
    ErrorCodeInfo{"InvalidURI", C::BadRequest, false},
    ErrorCodeInfo{"KeyTooLongError", C::BadRequest, false},
    ErrorCodeInfo{"EntityTooLarge", C::BadRequest, false},
    ErrorCodeInfo{"MethodNotAllowed", C::BadRequest, false},
    ErrorCodeInfo{"PermanentRedirect", C::BadRequest, false},
    ErrorCodeInfo{"InvalidObjectState", C::BadRequest, false},
    // Transient trouble on the server side.
    ErrorCodeInfo{"InternalError", C::ServerError, true},
    ErrorCodeInfo{"ServiceUnavailable", C::ServerError, true},
    ErrorCodeInfo{"RequestTimeout", C::ServerError, true},
    ErrorCodeInfo{"RequestTimeoutException", C::ServerError, true},
    ErrorCodeInfo{"PriorRequestNotComplete", C::ServerError, true},
    // Throttling.
    ErrorCodeInfo{"SlowDown", C::Throttling, true},
    ErrorCodeInfo{"Throttling", C::Throttling, true},
    ErrorCodeInfo{"ThrottlingException", C::Throttling, true},
    ErrorCodeInfo{"ThrottledException", C::Throttling, true},
    ErrorCodeInfo{"RequestThrottledException", C::Throttling, true},
    ErrorCodeInfo{"TooManyRequestsException", C::Throttling, true},
    ErrorCodeInfo{"ProvisionedThroughputExceededException", C::Throttling, true},
    ErrorCodeInfo{"TransactionInProgressException", C::Throttling, true},
    ErrorCodeInfo{"RequestLimitExceeded", C::Throttling, true},
    ErrorCodeInfo{"BandwidthLimitExceeded", C::Throttling, true},
    ErrorCodeInfo{"LimitExceededException", C::Throttling, true},
    ErrorCodeInfo{"RequestThrottled", C::Throttling, true},
    ErrorCodeInfo{"EC2ThrottledException", C::Throttling, true},
};

// A missing header and an empty one both come back as "", so callers need only test for empty. The
// result is a copy that does not depend on the response staying in place.
std::string header_value(const RawResponse& r, std::string_view name) {
  return std::string(find_header(r.headers, name).value_or(""));
}

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const ErrorCodeInfo> error_code_table() { return kTable; }

// Codes must match exactly, case included. An empty code matches no row and gives nullopt, which
// leaves the decision to the status.
std::optional<ErrorCodeInfo> lookup_error_code(std::string_view code) {
  for (const auto& info : kTable) {
    if (info.code == code) return info;
  }
  return std::nullopt;
}

// A status of 0, meaning no answer, is not retryable here, and neither are 429 or 501. An answer
// with 429 is retried only when its code has a retryable row, such as SlowDown.
bool status_is_retryable(long http_status) {
  return http_status == 500 || http_status == 502 || http_status == 503 || http_status == 504;
}

// A known code decides. Otherwise only the gateway/server statuses are retried,
// so an unknown code on a 4xx never is.
bool is_retryable(std::string_view code, long http_status) {
  // The table wins over the status in both directions: SlowDown on a 400 is retried, BadDigest on
  // a 503 is not. With no code at all, a 503 is retried and a 403 is not.
  if (auto info = lookup_error_code(code)) return info->retryable;
  return status_is_retryable(http_status);
}

// Picks out the codes that concern the session token from the wider AccessDenied category. The
// table marks all three as not retryable, so is_retryable() alone cannot tell them from other
// refusals.
bool is_refused_token(std::string_view code) {
  return code == "ExpiredToken" || code == "InvalidToken" || code == "TokenRefreshRequired";
}

OperationError service_error(std::string_view operation, std::string_view bucket, std::string_view key,
                             RawResponse response) {
  OperationError e;
  e.operation = operation;
  e.bucket = bucket;
  e.key = key;
  e.kind = ErrorKind::Service;
  e.http_status = response.status;
  // When the body does not parse, code and message stay empty and the status is what remains to
  // judge the error by. Each field is cut separately, while the raw response keeps the body whole.
  if (auto body = parse_error_body(response.body)) {
    e.code = cut_server_text(body->code);
    e.message = cut_server_text(body->message);
    e.request_id = cut_server_text(body->request_id);
  }
  // The body's request id is preferred; the header serves answers whose body gave none.
  if (e.request_id.empty()) e.request_id = cut_server_text(header_value(response, "x-amz-request-id"));
  // The one hint a user can act on at once: the bucket lives in another region.
  if (auto region = header_value(response, "x-amz-bucket-region"); !region.empty()) {
    // The blank is added only after existing text. With an empty message and region eu-west-1 the
    // result is "(the bucket is in region eu-west-1)", with no leading space.
    e.message += e.message.empty() ? "" : " ";
    e.message += "(the bucket is in region " + cut_server_text(region) + ")";
  }
  // Redirects are not followed (the signature names one host): say where it points.
  if (e.http_status >= 300 && e.http_status < 400) {
    if (auto location = header_value(response, "Location"); !location.empty()) {
      e.message += e.message.empty() ? "" : " ";
      e.message += "(redirected to " + cut_server_text(location) + ")";
    }
  }
  // This must stay last: the move empties `response`, and the steps above still read its body and
  // headers. Copies of the error then share this one immutable answer.
  e.raw = std::make_shared<const RawResponse>(std::move(response));
  return e;
}

// Leaves http_status at 0, `raw` null and attempts at 1, and the flags such as `permanent` false,
// so a caller that knows more sets them afterwards. The message is kept whole, unlike the server
// text in service_error().
OperationError local_error(std::string_view operation, std::string_view bucket, std::string_view key,
                           ErrorKind kind, std::string message) {
  OperationError e;
  e.operation = operation;
  e.bucket = bucket;
  e.key = key;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace kb::s3
