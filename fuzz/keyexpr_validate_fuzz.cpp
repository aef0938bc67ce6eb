// The validator never crashes, accepts exactly the canonical texts (checked
// against a straightforward reading of the canonical form) and reports every
// rejection with its input and a code in -8..-1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/key_expr/borrowed.hpp"

namespace {

// Keeps empty chunks, so "a//b" gives "a", "" and "b", and an empty text gives one empty chunk.
// The loop runs one step past the last byte to push the final chunk. The views point into s and
// live no longer than its bytes.
std::vector<std::string_view> chunks_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Inside longer chunks '*' may stand only right after '$', and '$' only right before '*', so
// "a$*b" passes while "a*b" and "a$b" fail. A chunk that is just "$*" is refused; "*" is its
// accepted spelling.
bool chunk_is_canonical(std::string_view c) {
  if (c.empty() || c == "$*") return false;
  if (c == "*" || c == "**") return true;
  for (std::size_t j = 0; j < c.size(); ++j) {
    if (c[j] == '*' && (j == 0 || c[j - 1] != '$')) return false;
    if (c[j] == '$' && (j + 1 == c.size() || c[j + 1] != '*')) return false;
    // Catches two wildcards in a row: in "a$*$*b" the '$' at index 1 finds another '$' at index 3.
    if (c[j] == '$' && j + 2 < c.size() && c[j + 2] == '$') return false;
  }
  return true;
}

bool is_canonical(std::string_view s) {
  if (s.empty() || s.find_first_of("#?") != std::string_view::npos) return false;
  const auto chunks = chunks_of(s);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!chunk_is_canonical(chunks[i])) return false;
    if (i > 0 && chunks[i - 1] == "**" && (chunks[i] == "*" || chunks[i] == "**")) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto r = kb::keyexpr::try_from(text);
  check(r.has_value() == is_canonical(text));
  if (r) {
    // Compares the pointer as well as the length: the result must view the caller's bytes, not a
    // copy.
    check(r->as_str().data() == text.data() && r->as_str().size() == text.size());
    check(r->is_wild() == (text.find('*') != std::string::npos));
    const auto owned = kb::OwnedKeyExpr::try_from(text);
    check(owned.has_value() && owned->as_str() == text);
  } else {
    const kb::ZError* z = r.error().as<kb::ZError>();
    check(z != nullptr);
    check(z->code.get() >= -8 && z->code.get() <= -1);
    check(z->message.starts_with("Invalid Key Expr `" + text + "`: "));
    const auto owned = kb::OwnedKeyExpr::try_from(text);
    // The owning type must refuse the same texts with the same wording as the borrowing one.
    check(!owned.has_value() && owned.error().to_string() == r.error().to_string());
  }
  return 0;
}
