#pragma once
// Where a property that may be given publicly or under `private` was found.
// The result refers to entries of the looked-up object and copies nothing, so
// the object must outlive it.

#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kb::host {

struct NotFound {};
struct Private {
  const nlohmann::json* value;
};
struct Public {
  const nlohmann::json* value;
};
struct Both {
  const nlohmann::json* public_value;
  const nlohmann::json* private_value;
};

using PrivateLookupResult = std::variant<NotFound, Private, Public, Both>;

// `object[key]` is the public form, `object["private"][key]` the private one;
// a `private` entry that is not an object holds no private values.
PrivateLookupResult get_private(const nlohmann::json& object, std::string_view key);

}  // namespace kb::host
