// Any text is read or refused without a crash; what is read prints as valid
// UTF-8 JSON that reads back as the same value; a refusal names a place
// inside the text and holds none of it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/cli/json5.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// NaN is not equal to itself and infinities print as null: compare only values without them.
bool has_non_finite(const nlohmann::json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (has_non_finite(v)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = kb::cli::parse_json5(text);
  if (!got) {
    const auto& e = got.error();
    check(e.line >= 1 && e.column >= 1 && e.line <= size + 1 && e.column <= size + 1);
    check(!e.message.empty());
    // Messages are fixed texts: none is long enough to carry the input.
    check(e.message.size() < 120);
    // They print as terminal text, which would double a backslash.
    check(e.message.find('\\') == std::string::npos);
    return 0;
  }
  std::string printed;
  try {
    printed = got->dump();  // throws on a string that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    check(false);
  }
  auto again = kb::cli::parse_json5(printed);
  check(again.has_value());
  if (!has_non_finite(*got)) check(*again == *got);
  return 0;
}
