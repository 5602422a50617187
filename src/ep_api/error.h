// EpError: the one error type of the provider side. Every library's own error
// converts into it; its display text is what the host finally sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "ir/error.h"
#include "ir/try.h"
#include "ir/variant_error.h"
#include "memory_api/error.h"

namespace tarnel_ep_api {

// Identity of one execution provider in EPContext source-key registration.
struct EpId {
  uint32_t value = 0;
  bool operator==(const EpId&) const = default;
};

struct WeightHandleErrorCases {
  struct InvalidResidentWeight { std::string message; };
  struct MissingExternalRegion {};
  struct Unsupported { std::string message; };
  struct DeviceBindingFailed { std::string message; };
  using Variant = std::variant<InvalidResidentWeight, MissingExternalRegion, Unsupported, DeviceBindingFailed>;
};

class WeightHandleError : public tarnel_ir::VariantError<WeightHandleError, WeightHandleErrorCases> {
 public:
  using VariantError::VariantError;

  std::string message() const;
};

struct EpErrorCases {
  struct NoHandler { std::string domain, op_type; uint64_t opset = 0; };
  struct Execution { std::string message; };
  struct Panicked {};
  struct PluginLoad { std::string path, reason; };
  struct DeviceOom { uint64_t requested = 0, available = 0; };
  struct AlignmentMismatch {};
  struct InvalidTensorView { std::string message; };
  struct NotInitialized {};
  struct UnknownContextSource { std::optional<std::string> key; };
  struct ContextUnsupported { std::string provider; };
  struct DuplicateContextSource { std::string key; EpId existing, requested; };
  // A kernel that cannot be made for a node, and a provider that cannot
  // start: the binding's message names the stage, so these show their reason
  // alone.
  struct Compile { std::string message; };
  struct Initialization { std::string message; };
  using Variant = std::variant<NoHandler, Execution, Panicked, PluginLoad, DeviceOom, AlignmentMismatch,
                               InvalidTensorView, NotInitialized, UnknownContextSource, ContextUnsupported,
                               DuplicateContextSource, tarnel_ir::IrError, WeightHandleError,
                               tarnel_memory_api::MemoryError, Compile, Initialization>;
};

// Implicit from any case, including the other libraries' errors, so that
// TARNEL_TRY converts errors as they rise.
class [[nodiscard]] EpError : public tarnel_ir::VariantError<EpError, EpErrorCases> {
 public:
  using VariantError::VariantError;

  // The variant every kernel uses for its own failures.
  static EpError execution(std::string message) { return EpError(Execution{std::move(message)}); }
  static EpError invalid_view(std::string message) { return EpError(InvalidTensorView{std::move(message)}); }
  static EpError compile(std::string message) { return EpError(Compile{std::move(message)}); }
  static EpError initialization(std::string message) { return EpError(Initialization{std::move(message)}); }

  // The display text, e.g. "kernel execution failed: MatMul: ...".
  std::string message() const;
};

template <class T>
using Result = std::expected<T, EpError>;

// Shorthand for returning an Execution failure: `return fail("Op: bad axis");`
inline std::unexpected<EpError> fail(std::string message) {
  return std::unexpected(EpError::execution(std::move(message)));
}

}  // namespace tarnel_ep_api
