/*
 * Builds request bodies from shared byte vectors and looks up answer headers.
 */
#include "src/s3/http.hpp"

namespace kb::s3 {

SharedBody::SharedBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (!bytes) return;
  bytes_.add_zslice(ZSlice(std::move(bytes)));
  // An empty vector gets here too.
  present_ = true;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

}  // namespace kb::s3
