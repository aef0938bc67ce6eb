#pragma once
// Query parameters: the parameter part of a selector as named parameters.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/zresult.hpp"

namespace kb {

// application/x-www-form-urlencoded parsing as the URL standard defines it.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view text);

class Parameters {
 public:
  explicit Parameters(std::string_view text) : text_(text) {}
  // One flag per name: set when present with a value other than "false".
  Result<std::vector<bool>> get_bools(std::initializer_list<std::string_view> names) const;

 private:
  std::string_view text_;
};

}  // namespace kb
