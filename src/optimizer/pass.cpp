/*
 * Implements the parts shared by all passes: error texts, the lookup of weight bytes, and
 * validation around rewrites. Both the postcondition check and RewriteGuard rely on
 * Graph::validate, but they report its findings as different error cases.
 */
#include "optimizer/pass.h"

#include "ir/text.h"

namespace tarnel_optimizer {

std::string PassError::message() const {
  if (const auto* e = get_if<Ir>()) return e->error.message();
  if (const auto* e = get_if<PostconditionFailed>()) {
    return tarnel_ir::cat("pass ", e->pass, ": postconditions failed (", e->errors.size(), " findings)");
  }
  // The unchecked dereference holds because PatternFailed is the only case left; a new error case
  // needs its own branch above.
  return tarnel_ir::cat("fusion pattern ", get_if<PatternFailed>()->pattern, " could not be applied");
}

std::optional<std::span<const uint8_t>> PassContext::initializer_bytes(const WeightRef& weight) const {
  if (const tarnel_ir::TensorData* t = weight.as_inline()) return std::span<const uint8_t>(t->raw_data);
  if (!initializer_source) return std::nullopt;
  return initializer_source->initializer_bytes(weight);
}

PassResult<void> check_postconditions(const Graph& graph, std::string_view pass_name) {
  auto valid = graph.validate();
  if (valid) return {};
  return std::unexpected(PassError::PostconditionFailed{std::string(pass_name), std::move(valid).error()});
}

PassResult<void> OptimizationPass::postconditions(const Graph& graph) const {
  return check_postconditions(graph, name());
}

// Validates until it first succeeds, then costs nothing. The flag is set only after success, so an
// invalid graph is refused again on the next call.
PassResult<void> RewriteGuard::before_rewrite() {
  if (!changed_) {
    auto valid = graph_.validate();
    if (!valid) return std::unexpected(PassError::validation(std::move(valid).error()));
    changed_ = true;
  }
  return {};
}

PassResult<void> RewriteGuard::finish() const {
  if (!changed_) return {};
  auto valid = graph_.validate();
  if (!valid) return std::unexpected(PassError::validation(std::move(valid).error()));
  return {};
}

}  // namespace tarnel_optimizer
