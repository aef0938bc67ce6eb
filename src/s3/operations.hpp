#pragma once
// Every S3 operation the client sends: its name in messages and its method.

#include <span>
#include <string_view>

namespace kb::s3 {

struct OperationInfo {
  std::string_view name;
  std::string_view method;
  bool addresses_object;  // the request names one object, so it needs a key
  // Error codes that mean the request is done when a retry meets them after
  // an attempt that may have reached the store: that attempt did the work.
  std::span<const std::string_view> done_when_met_on_retry = {};
};

inline constexpr std::string_view kBucketIsOurs[] = {"BucketAlreadyOwnedByYou"};
inline constexpr std::string_view kBucketIsGone[] = {"NoSuchBucket"};
inline constexpr std::string_view kObjectIsGone[] = {"NoSuchKey"};

inline constexpr OperationInfo kCreateBucket{"CreateBucket", "PUT", false, kBucketIsOurs};
inline constexpr OperationInfo kPutObject{"PutObject", "PUT", true};
inline constexpr OperationInfo kGetObject{"GetObject", "GET", true};
inline constexpr OperationInfo kDeleteObject{"DeleteObject", "DELETE", true, kObjectIsGone};
inline constexpr OperationInfo kListObjectsV2{"ListObjectsV2", "GET", false};
inline constexpr OperationInfo kDeleteObjects{"DeleteObjects", "POST", false};
inline constexpr OperationInfo kDeleteBucket{"DeleteBucket", "DELETE", false, kBucketIsGone};

}  // namespace kb::s3
