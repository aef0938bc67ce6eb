#pragma once
// Every S3 operation the client sends: its name in messages and its method.

#include <string_view>

namespace kb::s3 {

struct OperationInfo {
  std::string_view name;
  std::string_view method;
  bool addresses_object;  // the request names one object, so it needs a key
};

inline constexpr OperationInfo kCreateBucket{"CreateBucket", "PUT", false};
inline constexpr OperationInfo kPutObject{"PutObject", "PUT", true};
inline constexpr OperationInfo kGetObject{"GetObject", "GET", true};
inline constexpr OperationInfo kDeleteObject{"DeleteObject", "DELETE", true};
inline constexpr OperationInfo kListObjectsV2{"ListObjectsV2", "GET", false};
inline constexpr OperationInfo kDeleteObjects{"DeleteObjects", "POST", false};
inline constexpr OperationInfo kDeleteBucket{"DeleteBucket", "DELETE", false};

}  // namespace kb::s3
