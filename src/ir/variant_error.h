// The machinery every library's error type shares. An error is one of a fixed
// set of cases held in a variant; it converts implicitly from any case so that
// TARNEL_TRY and EpError carry errors up without ceremony, and it prints as
// its message().
#pragma once

#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnel_ir {

// Cases is a struct holding the case types and `using Variant =
// std::variant<...>`. The cases live there rather than in Derived because a
// base needs them before Derived is complete; inheriting Cases still lets
// callers write Derived::SomeCase. Derived adds `using VariantError::VariantError;`
// and `std::string message() const;`.
template <class Derived, class Cases>
class VariantError : public Cases {
 public:
  using Variant = typename Cases::Variant;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VariantError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  friend std::ostream& operator<<(std::ostream& os, const Derived& e) { return os << e.message(); }

 private:
  Variant v_;
};

}  // namespace tarnel_ir
