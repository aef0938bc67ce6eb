#pragma once
// One value of each JSON kind, for tables that try a property with all of them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kb::test {

struct JsonKind {
  std::string name;
  nlohmann::json value;
};

// Numbers come as signed, unsigned and floating, since a parser may treat them apart.
inline std::vector<JsonKind> every_json_kind() {
  using nlohmann::json;
  return {
      {"null", json(nullptr)},
      {"false", json(false)},
      {"true", json(true)},
      {"integer", json(-7)},
      {"unsigned", json(18446744073709551615ull)},
      {"float", json(0.5)},
      {"string", json("text")},
      {"empty string", json("")},
      {"array", json::array({"text"})},
      {"empty array", json::array()},
      {"object", json{{"k", "text"}}},
      {"empty object", json::object()},
  };
}

}  // namespace kb::test
