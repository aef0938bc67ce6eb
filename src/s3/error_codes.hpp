#pragma once
// S3 error codes: what each one means for the caller and whether it names a
// passing condition.

#include <optional>
#include <span>
#include <string_view>

#include "src/s3/error.hpp"

namespace kb::s3 {

enum class ErrorCategory {
  AlreadyOwned,   // the bucket exists and is ours
  Conflict,       // name taken, bucket not empty, ...
  NotFound,       // no such bucket / key
  AccessDenied,   // credentials, signature, clock
  BadRequest,     // the request was malformed
  Throttling,     // slow down
  ServerError,    // transient trouble on the server
  Unknown,
};

struct ErrorCodeInfo {
  std::string_view code;
  ErrorCategory category;
  bool retryable;
};

// The one table of known codes.
std::span<const ErrorCodeInfo> error_code_table();
std::optional<ErrorCodeInfo> lookup_error_code(std::string_view code);

// Retryable by HTTP status alone: used when the body names no code.
bool status_is_retryable(long http_status);

// Whether the code (or, when empty, the status) names a passing condition: a
// known code decides; an unknown code does not; no code falls back to the status.
bool is_retryable(std::string_view code, long http_status);

// The store refused temporary credentials as expired or invalid: fresh ones
// may pass where the same ones never will.
bool is_refused_token(std::string_view code);

// The OperationError of an answer with an error status: parses the error body and
// keeps the raw answer.
OperationError service_error(std::string_view operation, std::string_view bucket, std::string_view key,
                             RawResponse response);

// An OperationError for a failure without answer (kind Transport or Timeout) or for
// a refused request (kind InvalidRequest).
OperationError local_error(std::string_view operation, std::string_view bucket, std::string_view key,
                           ErrorKind kind, std::string message);

}  // namespace kb::s3
