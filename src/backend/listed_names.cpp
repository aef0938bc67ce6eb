/*
 * Rebuilds the key expression from the object name and lets the key-expression intersection
 * decide, instead of comparing texts.
 */
#include "src/backend/listed_names.hpp"

#include "src/backend/object_key.hpp"

namespace kb::backend {

Result<bool> listed_name_answers(const std::optional<std::string>& path_prefix, keyexpr query,
                                 std::string_view name) {
  // Tested first, so that such a name gets its own error.
  if (name.find('\0') != std::string_view::npos) {
    return KB_FAIL("the name holds a NUL byte");
  }
  auto ke = S3Key::for_listed_object(path_prefix, std::string(name)).into_key_expr();
  if (!ke) return fail(std::move(ke.error()));
  return query.intersects(ke->as_keyexpr());
}

}  // namespace kb::backend
