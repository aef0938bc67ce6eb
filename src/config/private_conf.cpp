/*
 * Reads one optional text property that may be given publicly, privately or both ways.
 * get_private_conf lets the host's lookup tell which case holds, checks that the value is text,
 * warns when it is publicly visible and prefers the private one. The warnings print kRedactionMask
 * in place of the value.
 */
#include "src/config/private_conf.hpp"

#include <variant>

#include "host/private_lookup.hpp"
#include "src/log/log.hpp"
#include "src/s3/credentials.hpp"

namespace kb::s3 {
namespace {

// Joins several lambdas into one visitor; without the using line their call operators would be
// ambiguous to std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The error names the key but not the value, which may be a secret. The pointer must not be null.
Result<std::string> as_text(const nlohmann::json* value, std::string_view key) {
  if (!value->is_string()) return KB_FAIL("Optional property `{}` must be a string", key);
  return value->get<std::string>();
}

void warn_public(std::string_view key) {
  KB_WARN(log::config(),
          "Value \"{}\" is given for `{}` publicly (i.e. is visible by anyone who can fetch\n"
          "                the router configuration). You may want to replace `{}: \"{}\"` with "
          "`private: \n"
          "                {{{}: \"{}\"}}`",
          kRedactionMask, key, key, kRedactionMask, key, kRedactionMask);
}

// Tells whether the two values agree without showing either of them.
void warn_both(std::string_view key, bool same) {
  KB_WARN(log::config(),
          "Value \"{}\" is given for `{}` publicly, but a private value also exists. \n"
          "                The private value will be used, but the public value, which is {} "
          "the same as\n"
          "                 the private one, will still be visible in configurations.",
          kRedactionMask, key, same ? "" : "not ");
}

}  // namespace

Result<std::optional<std::string>> get_private_conf(const nlohmann::json& object,
                                                    std::string_view key) {
  using Out = Result<std::optional<std::string>>;
  // The lambdas name their return type because std::visit needs the same one from all of them.
  return std::visit(Overloaded{
                        [](host::NotFound) -> Out { return std::nullopt; },
                        [&](host::Private p) -> Out { return as_text(p.value, key); },
                        [&](host::Public p) -> Out {
                          auto text = as_text(p.value, key);
                          if (!text) return fail(std::move(text.error()));
                          warn_public(key);
                          return std::move(*text);
                        },
                        [&](host::Both b) -> Out {
                          // The public text is checked although the private one wins, so a public
                          // value that is not a string fails the lookup.
                          auto public_text = as_text(b.public_value, key);
                          if (!public_text) return fail(std::move(public_text.error()));
                          auto private_text = as_text(b.private_value, key);
                          if (!private_text) return fail(std::move(private_text.error()));
                          warn_both(key, *public_text == *private_text);
                          return std::move(*private_text);
                        },
                    },
                    host::get_private(object, key));
}

}  // namespace kb::s3
