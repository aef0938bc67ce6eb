#pragma once
// The naming rules of S3 for buckets, checked before any request: a server
// meeting a name it forbids answers with an error that names something else
// (a bad signature, for a '/'), or addresses another bucket.

#include <string_view>

#include "model/zresult.hpp"

namespace kb::backend {

// 3 to 63 characters from lower-case letters, digits, '.' and '-'; a letter or
// digit first and last; no ".."; not in the form of an IPv4 address; none of
// the beginnings (xn--, sthree-, amzn-s3-demo-) and endings (-s3alias,
// --ol-s3, .mrap, --x-s3, --table-s3) that S3 reserves.
Status check_bucket_name(std::string_view name);

}  // namespace kb::backend
