// The one return-if-error helper of the project.
//
//   TARNEL_TRY(expr);                 // expr is std::expected<void, E>
//   auto v = TARNEL_TRY(expr);        // expr is std::expected<T, E>, v is T
//
// On error the enclosing function returns std::unexpected(error); the error
// converts into the enclosing function's error type (for example IrError into
// EpError) through that type's converting constructor.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#define TARNEL_TRY(...)                                                     \
  ({                                                                        \
    auto&& tarnel_try_result_ = (__VA_ARGS__);                              \
    if (!tarnel_try_result_.has_value())                                    \
      return std::unexpected(std::move(tarnel_try_result_).error());        \
    ::tarnel_ir::detail::take_value(std::move(tarnel_try_result_));         \
  })

namespace tarnel_ir::detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace tarnel_ir::detail
