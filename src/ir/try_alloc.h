// The one place where a refused allocation becomes a value.
//
// A buffer sized from a tensor's extents can be larger than the machine will
// give; that is a failure of the operation that asked (an error it words
// itself), not a broken invariant. std::bad_alloc is the refusal and
// std::length_error a size no container can hold; both end up here, every
// other exception goes on as the fault it is.
//
//   auto buf = try_alloc([&] { return std::vector<float>(n); });
//   if (!buf) return fail(cat("...: ", buf.error().what));
#pragma once

#include <expected>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tarnel_ir {

struct AllocFailure {
  std::string what;  // the exception's own text, for messages that show it
};

// Runs `allocate` and gives what it returns (nothing for a void body), or
// AllocFailure when an allocation inside it was refused.
template <class F>
auto try_alloc(F&& allocate) -> std::expected<std::invoke_result_t<F&>, AllocFailure> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(allocate);
      return {};
    } else {
      return std::invoke(allocate);
    }
  } catch (const std::bad_alloc& e) {
    return std::unexpected(AllocFailure{e.what()});
  } catch (const std::length_error& e) {
    return std::unexpected(AllocFailure{e.what()});
  }
}

}  // namespace tarnel_ir
