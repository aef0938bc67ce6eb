/*
 * Looks up named flags in form-encoded parameters, failing on a repeated one.
 */
#include "model/selector.hpp"

#include <optional>

namespace kb {

Result<std::vector<bool>> Parameters::get_bools(std::initializer_list<std::string_view> names) const {
  std::vector<std::optional<std::string>> found(names.size());
  for (auto& [name, value] : form_urlencoded_parse(text_)) {
    std::size_t i = 0;
    for (std::string_view wanted : names) {
      if (name == wanted) {
        // A repeat fails even if both values agree; names not asked for may repeat freely.
        if (found[i]) return KB_FAIL("Duplicated parameter `{}` detected.", wanted);
        found[i] = std::move(value);
        break;
      }
      ++i;
    }
  }
  std::vector<bool> flags;
  flags.reserve(found.size());
  // `a=false&b=1` asked for a, b, c gives false, true, false.
  for (const auto& v : found) flags.push_back(v.has_value() && *v != "false");
  return flags;
}

}  // namespace kb
