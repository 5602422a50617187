// The graph pass interface: a pass rewrites a Graph in place, and checks it
// afterwards through its postconditions. Constant bytes the graph does not hold
// inline reach a pass only through its PassContext.
//
// Passes of this system work in three steps, match, check, rewrite: every
// condition of a rewrite is checked before the graph is touched, so a pass
// that refuses a candidate or fails leaves no half-made rewrite behind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/error.h"
#include "ir/graph.h"
#include "ir/tensor.h"
#include "ir/variant_error.h"

namespace tarnel_optimizer {

using tarnel_ir::Graph;
using tarnel_ir::GraphError;
using tarnel_ir::IrError;
using tarnel_ir::NodeId;
using tarnel_ir::ValueId;
using tarnel_ir::WeightRef;

struct PassErrorCases {
  // A graph operation or the pass's own validation failed.
  struct Ir { IrError error; };
  // postconditions found the graph invalid after the pass.
  struct PostconditionFailed {
    std::string pass;
    std::vector<GraphError> errors;
  };
  // A fusion pattern's match could not be applied.
  struct PatternFailed { std::string pattern; };
  using Variant = std::variant<Ir, PostconditionFailed, PatternFailed>;
};

class PassError : public tarnel_ir::VariantError<PassError, PassErrorCases> {
 public:
  using VariantError::VariantError;

  static PassError validation(std::vector<GraphError> findings) {
    return Ir{IrError(IrError::Validation{std::move(findings)})};
  }

  // For diagnostics only, e.g. "pass OpFusion: postconditions failed (2 findings)".
  std::string message() const;
};

template <class T>
using PassResult = std::expected<T, PassError>;

// Supplies the bytes of initializers held outside the graph (mapped weights).
class InitializerSource {
 public:
  virtual ~InitializerSource() = default;
  // The payload of an external weight, valid as long as the source; none
  // when the source cannot provide it.
  virtual std::optional<std::span<const uint8_t>> initializer_bytes(const WeightRef& weight) const = 0;
};

struct PassContext {
  std::shared_ptr<const InitializerSource> initializer_source;

  // Inline payloads answer their own bytes without asking the source;
  // external ones answer the source's bytes, or none without a source.
  std::optional<std::span<const uint8_t>> initializer_bytes(const WeightRef& weight) const;
};

class OptimizationPass {
 public:
  virtual ~OptimizationPass() = default;
  // Fixed for the pass type; lives as long as the program.
  virtual std::string_view name() const = 0;
  virtual PassResult<void> run(Graph& graph, const PassContext& ctx) const = 0;
  // Succeeds when Graph::validate finds nothing; otherwise PostconditionFailed
  // carrying name() and the findings in validate's order.
  virtual PassResult<void> postconditions(const Graph& graph) const;

 protected:
  OptimizationPass() = default;
  OptimizationPass(const OptimizationPass&) = default;
  OptimizationPass& operator=(const OptimizationPass&) = default;
};

using PassList = std::vector<std::unique_ptr<OptimizationPass>>;

// The shared postcondition rule under the given pass name.
PassResult<void> check_postconditions(const Graph& graph, std::string_view pass_name);

// Graphs are validated before a pass's first rewrite, so that an invalid
// input is refused while the graph is still as the caller gave it, and after
// its last, so that a faulty rewrite is reported. `checked` records that the
// first validation was done.
class RewriteGuard {
 public:
  explicit RewriteGuard(const Graph& graph) : graph_(graph) {}
  // Call before every rewrite; fails (graph untouched) when the graph was
  // invalid before the pass began.
  PassResult<void> before_rewrite();
  // Call at the end of run: validates only when something was rewritten.
  PassResult<void> finish() const;

 private:
  const Graph& graph_;
  bool changed_ = false;
};

}  // namespace tarnel_optimizer
