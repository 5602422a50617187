/*
 * Turns the provider side's error variants into display text. Each message() visits its variant
 * with a local Visitor that has one overload per case, so a new case that no overload accepts
 * fails to compile. Errors from other libraries and WeightHandleError answer with their own
 * message(), so wrapping one in EpError adds no prefix.
 */
#include "ep_api/error.h"

#include "ir/text.h"

namespace tarnel_ep_api {

using tarnel_ir::cat;

std::string WeightHandleError::message() const {
  struct Visitor {
    std::string operator()(const InvalidResidentWeight& e) const { return "invalid resident weight: " + e.message; }
    std::string operator()(const MissingExternalRegion&) const {
      return "lazy weight requires at least one external mmap region";
    }
    std::string operator()(const Unsupported& e) const { return "unsupported: " + e.message; }
    std::string operator()(const DeviceBindingFailed& e) const { return "device weight binding failed: " + e.message; }
  };
  return std::visit(Visitor{}, variant());
}

std::string EpError::message() const {
  struct Visitor {
    std::string operator()(const NoHandler& e) const {
      // For domain "ai.onnx", type "MatMul" and opset 13 this reads "no EP handler for
      // ai.onnx::MatMul at opset 13 on any available device".
      return cat("no EP handler for ", e.domain, "::", e.op_type, " at opset ", e.opset, " on any available device");
    }
    std::string operator()(const Execution& e) const { return "kernel execution failed: " + e.message; }
    std::string operator()(const Panicked&) const { return "EP panicked during execution"; }
    std::string operator()(const PluginLoad& e) const { return cat("EP plugin load failed: ", e.path, ": ", e.reason); }
    std::string operator()(const DeviceOom& e) const {
      // A request for 4096 bytes with 1024 left reads "device OOM: requested 4096 bytes, available
      // 1024".
      return cat("device OOM: requested ", e.requested, " bytes, available ", e.available);
    }
    std::string operator()(const AlignmentMismatch&) const { return "allocation alignment mismatch"; }
    std::string operator()(const InvalidTensorView& e) const { return "invalid tensor view: " + e.message; }
    std::string operator()(const NotInitialized&) const { return "EP not initialized"; }
    std::string operator()(const UnknownContextSource& e) const {
      return "no EP is registered for EPContext source key " +
             (e.key ? "Some(" + tarnel_ir::debug_quote(*e.key) + ")" : std::string("None"));
    }
    std::string operator()(const ContextUnsupported& e) const {
      return cat("EP ", e.provider, " does not support EPContext save/load");
    }
    std::string operator()(const DuplicateContextSource& e) const {
      // The existing registration is named first and the refused one second, so swapping the two
      // ids would reverse the meaning.
      return cat("duplicate EPContext source key ", tarnel_ir::debug_quote(e.key), ": already registered to EpId(",
                 e.existing.value, "), cannot re-register to EpId(", e.requested.value, ")");
    }
    std::string operator()(const tarnel_ir::IrError& e) const { return e.message(); }
    std::string operator()(const WeightHandleError& e) const { return e.message(); }
    std::string operator()(const tarnel_memory_api::MemoryError& e) const { return e.message(); }
    std::string operator()(const Compile& e) const { return e.message; }
    std::string operator()(const Initialization& e) const { return e.message; }
  };
  return std::visit(Visitor{}, variant());
}

}  // namespace tarnel_ep_api
