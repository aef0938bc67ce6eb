#pragma once
// Error values and the result type used across every interface of the system.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace kb {

// An 8-bit code that is always negative. The plug-in's own errors use -128,
// the key-expression validator -1 to -8.
class NegativeI8 {
 public:
  constexpr explicit NegativeI8(std::int8_t v) : v_(v < 0 ? v : std::int8_t{-128}) {}
  static constexpr NegativeI8 min() { return NegativeI8(std::int8_t{-128}); }
  constexpr std::int8_t get() const { return v_; }
  friend constexpr bool operator==(NegativeI8, NegativeI8) = default;

 private:
  std::int8_t v_;
};

// Anything that can be carried by `Error`: printable in a normal and a debug form.
// `display()` is checked first: clang would otherwise recurse through the move
// constructor of std::expected<..., Error> while checking it.
template <class E>
concept ErrorLike = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
} && std::is_nothrow_move_constructible_v<E>;

// The general error form: one owned, printable, immutable error object of any
// error type. Shared immutably, so it moves and copies freely between threads.
class Error {
 public:
  // "Not an Error" is checked first: clang would otherwise recurse into
  // ErrorLike<Error> while checking Error's own copy constructor.
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, Error> && ErrorLike<std::remove_cvref_t<E>>)
  Error(E e)  // NOLINT(google-explicit-constructor): errors convert implicitly
      : impl_(std::make_shared<const Model<std::remove_cvref_t<E>>>(std::move(e))) {}

  std::string to_string() const { return impl_->display(); }
  std::string debug_string() const { return impl_->debug(); }
  // The error's cause, if its type has one.
  const Error* source() const { return impl_->source(); }

  template <class E>
  const E* as() const {
    return impl_->type() == typeid(E) ? &static_cast<const Model<E>&>(*impl_).value : nullptr;
  }
  template <class E>
  bool is() const {
    return as<E>() != nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const Error* source() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Model final : Concept {
    explicit Model(E v) : value(std::move(v)) {}
    std::string display() const override { return value.display(); }
    std::string debug() const override {
      if constexpr (requires { value.debug(); }) {
        return value.debug();
      } else {
        return value.display();
      }
    }
    const Error* source() const override {
      if constexpr (requires { value.source(); }) {
        return value.source();
      } else {
        return nullptr;
      }
    }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };
  std::shared_ptr<const Concept> impl_;
};

// The system's own error value.
struct ZError {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
  NegativeI8 code = NegativeI8::min();
  std::shared_ptr<const Error> cause;  // none of the system's own errors sets one

  // "<message> at <file>:<line>." then " - Caused by <cause>" when there is one.
  std::string display() const;
  std::string debug() const { return display(); }
  const Error* source() const { return cause.get(); }
};

// An error that is its text alone: no location, code or cause.
struct PlainError {
  std::string text;
  std::string display() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> plain_error(std::string text) {
  return fail(PlainError{std::move(text)});
}

namespace detail {
template <class... Args>
ZError make_zerror(const char* file, std::uint32_t line, NegativeI8 code,
                   fmt::format_string<Args...> f, Args&&... args) {
  return ZError{fmt::format(f, std::forward<Args>(args)...), file, line, code, nullptr};
}
}  // namespace detail

}  // namespace kb

// A ZError raised here, with code -128.
#define KB_ZERROR(...) \
  ::kb::detail::make_zerror(__FILE__, __LINE__, ::kb::NegativeI8::min(), __VA_ARGS__)
// A ZError raised here with the given code.
#define KB_ZERROR_CODE(code, ...) \
  ::kb::detail::make_zerror(__FILE__, __LINE__, ::kb::NegativeI8(code), __VA_ARGS__)
// `return KB_FAIL("...", args)` from a function returning a Result.
#define KB_FAIL(...) ::kb::fail(KB_ZERROR(__VA_ARGS__))
// Ends the enclosing function with the error of `result` (a named Result)
// unless it holds a value; KB_CO_TRY does the same in a coroutine.
#define KB_TRY(result)                                              \
  do {                                                              \
    if (!(result)) return ::kb::fail(std::move(result).error());    \
  } while (0)
#define KB_CO_TRY(result)                                           \
  do {                                                              \
    if (!(result)) co_return ::kb::fail(std::move(result).error()); \
  } while (0)

template <>
struct fmt::formatter<kb::Error> : fmt::formatter<std::string_view> {
  auto format(const kb::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<kb::ZError> : fmt::formatter<std::string_view> {
  auto format(const kb::ZError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
