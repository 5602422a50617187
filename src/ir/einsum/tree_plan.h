// The records of the contraction-tree planner: candidate pairwise trees over
// the inputs of an Einsum equation, each lowered into reduce and binary steps
// with slot-sharing temporaries and scored, first with planning-time extents
// (possibly symbolic) and again with each execution's concrete extents.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ir/einsum/dimension.h"
#include "ir/einsum/equation.h"

namespace tarnel_ir::einsum {

using u128 = unsigned __int128;

// A count known at planning time, or only at execution.
struct SymbolicCount {
  std::optional<u128> fixed;  // none: symbolic
  static SymbolicCount of(u128 v) { return {v}; }
  static SymbolicCount symbolic() { return {std::nullopt}; }
  bool is_fixed() const { return fixed.has_value(); }
  bool is_zero() const { return fixed == u128{0}; }
  bool operator==(const SymbolicCount&) const = default;
};

// The static order: fixed counts by value, every fixed count before a
// symbolic one, two symbolic counts equal.
std::strong_ordering compare_static(const SymbolicCount& a, const SymbolicCount& b);

// How far the tree search may go; every caller passes the defaults.
struct EinsumTreePlanningLimits {
  size_t max_exact_operands = 5;
  size_t max_exact_subsets = 64;
  size_t max_exact_trees = 4096;
  size_t max_exact_axes = 64;
  size_t greedy_budget = 4096;
};

enum class EinsumContractionTreeStrategy : uint8_t { Exact = 0, Greedy = 1, Failed = 2 };
enum class EinsumTreeSearchFailure : uint8_t { BudgetExceeded = 0, TooDeep = 1, SizeOverflow = 2 };
inline constexpr uint8_t kNoTreeSearchFailure = 255;

// Diagnostics only; the planner never reads them back.
struct EinsumTreeSearchStats {
  size_t states = 0, evaluations = 0, work_used = 0, work_reserved = 0, max_height = 0, key_bytes = 0;
  bool operator==(const EinsumTreeSearchStats&) const = default;
};

// One binary tree over operand indices; its key ("((0,1),2)") is its identity.
struct TreeExpr {
  size_t operand = 0;              // a leaf's operand index
  std::vector<TreeExpr> children;  // empty for a leaf; left and right of a merge
  std::string key;
  std::set<size_t> leaves;
  size_t height = 0;
  size_t footprint = 2;

  static TreeExpr leaf(size_t operand);
  // TooDeep past height 64, SizeOverflow when a size measure overflows.
  static std::expected<TreeExpr, EinsumTreeSearchFailure> merge(TreeExpr left, TreeExpr right);
  bool is_leaf() const { return children.empty(); }
  bool operator==(const TreeExpr&) const = default;
};

// A value of a lowered tree: inputs are 0..n-1, step results follow.
using EinsumValueId = size_t;
std::string value_text(EinsumValueId id);  // "v{}"

// Quantities whose overflow makes a candidate unsupported, in cost order.
enum class EinsumContractionTreeQuantity : uint8_t {
  Flops = 0,
  NonContractionFlops = 1,
  TemporaryElements = 2,
  PeakLiveElements = 3,
  TemporaryTraffic = 4,
  RelayoutTraffic = 5,
  BroadcastReads = 6,
  ElementCount = 7,
  ByteSize = 8,
};

struct EinsumContractionTreeCandidateUnsupportedReason {
  // A merge contracts an axis that only one of its inputs carries.
  struct UnpairedContractedAxis {
    EinsumAxis axis;
    bool operator==(const UnpairedContractedAxis&) const = default;
  };
  struct QuantityOverflow {
    EinsumContractionTreeQuantity quantity;
    bool operator==(const QuantityOverflow&) const = default;
  };
  std::variant<UnpairedContractedAxis, QuantityOverflow> v;
  bool operator==(const EinsumContractionTreeCandidateUnsupportedReason&) const = default;
  static EinsumContractionTreeCandidateUnsupportedReason overflow(EinsumContractionTreeQuantity q) {
    return {QuantityOverflow{q}};
  }
};

// Sums the axes only one input references, before that input meets another.
struct EinsumReduceStep {
  SymbolicCount input_elements, output_elements, reduced_elements;
  std::vector<EinsumAxis> reduced_axes;  // logical order
  std::vector<EinsumAxis> input_axes;
  std::vector<EinsumAxis> kept_axes;  // the input's order
  EinsumValueId input = 0, output = 0;
};

// A batched matrix product of two values: result axes batch ++ left kept ++
// right kept, summed over the contracted axes.
struct EinsumBinaryContractionPlan {
  SymbolicCount left_elements, right_elements, output_elements;
  EinsumDimension batch_elements, left_kept_elements, contracted_elements, right_kept_elements;
  std::vector<EinsumDimension> batch_dims;
  std::vector<size_t> left_leaves, right_leaves;
  std::vector<EinsumAxis> left_axes, right_axes;
  std::vector<EinsumAxis> batch_axes, left_kept_axes, contracted_axes, right_kept_axes;
  std::vector<std::optional<size_t>> left_positions;   // batch ++ left kept ++ contracted
  std::vector<std::optional<size_t>> right_positions;  // batch ++ contracted ++ right kept
  std::vector<EinsumAxis> left_batch_axes, right_batch_axes;
  std::vector<EinsumAxis> output_axes;
  std::vector<size_t> output_permutation;
  EinsumValueId left = 0, right = 0, output = 0;
  bool left_relayout = false, right_relayout = false;
  bool labels_only_contraction = false;
};

struct EinsumContractionTreeStep {
  std::variant<EinsumReduceStep, EinsumBinaryContractionPlan> v;

  const EinsumReduceStep* reduce() const { return std::get_if<EinsumReduceStep>(&v); }
  const EinsumBinaryContractionPlan* binary() const { return std::get_if<EinsumBinaryContractionPlan>(&v); }
  EinsumValueId output() const;
  // The result's axes in its order, and the axes summed.
  const std::vector<EinsumAxis>& output_axes() const;
  const std::vector<EinsumAxis>& contracted_axes() const;
  // One operand (a reduce step) or left then right.
  std::vector<EinsumValueId> operands() const;
};

struct EinsumTemporaryValuePlan {
  SymbolicCount elements;
  std::vector<EinsumAxis> axes;
  std::vector<size_t> leaves;
  std::vector<size_t> global_axes;
  EinsumValueId value = 0;
  size_t slot = 0;
  size_t first_step = 0;
  size_t last_step = 0;
};

struct EinsumContractionTreeStaticCost {
  SymbolicCount flops, non_contraction_flops, temporary_elements, peak_live_elements, temporary_traffic_elements,
      relayout_elements, broadcast_read_elements;
  size_t slot_count = 0;
  bool operator==(const EinsumContractionTreeStaticCost&) const = default;
};

// The cost of a candidate under concrete extents and an element size.
struct EinsumResolvedContractionCost {
  u128 flops = 0, non_contraction_flops = 0, temporary_elements = 0, temporary_bytes = 0, peak_live_bytes = 0,
       temporary_traffic_bytes = 0, relayout_bytes = 0, broadcast_read_elements = 0;
  size_t slot_count = 0;
  bool operator==(const EinsumResolvedContractionCost&) const = default;
  static std::strong_ordering compare(const EinsumResolvedContractionCost& a, const EinsumResolvedContractionCost& b);
};

struct EinsumSupportedContractionTreeCandidate {
  EinsumContractionTreeStaticCost cost;
  std::vector<EinsumContractionTreeStep> steps;
  std::vector<EinsumTemporaryValuePlan> temporaries;  // production order
  std::vector<size_t> output_permutation;             // the last binary step's; empty otherwise
  EinsumValueId root = 0;

  size_t retained_slot_count() const { return cost.slot_count; }
  EinsumValueId final_value() const { return root; }
};

struct EinsumContractionTreeCandidate {
  std::string id;  // the tree's key
  std::variant<EinsumSupportedContractionTreeCandidate, EinsumContractionTreeCandidateUnsupportedReason> plan;

  const EinsumSupportedContractionTreeCandidate* supported() const {
    return std::get_if<EinsumSupportedContractionTreeCandidate>(&plan);
  }
};

// One candidate re-scored with concrete extents.
struct EinsumConcreteContractionTreeCandidate {
  std::optional<EinsumResolvedContractionCost> cost;  // absent: cannot run
  std::optional<EinsumContractionTreeCandidateUnsupportedReason> unsupported;
  std::string id;
  std::vector<EinsumConcreteGemmGeometry> geometry;  // per binary step
  // The lowered tree when a greedy plan was searched again with the concrete
  // extents: its trees need not be among the planned ones.
  std::optional<EinsumSupportedContractionTreeCandidate> structure;
};

struct EinsumConcreteContractionTreePlan {
  std::optional<size_t> selected;
  std::vector<EinsumConcreteContractionTreeCandidate> candidates;
};

struct EinsumOperandPlan;

struct EinsumContractionTreePlan {
  std::optional<size_t> selected;
  std::vector<size_t> operand_order;
  std::vector<EinsumContractionTreeCandidate> candidates;  // by id, bytewise
  std::vector<EinsumAxis> axes;                            // global axis list, logical order
  std::vector<EinsumAxis> output_axes;
  size_t operand_count = 0;
  EinsumTreeSearchStats stats;
  size_t axis_count = 0;
  EinsumTreePlanningLimits limits;
  std::set<EinsumAxis> reduced_axes;
  std::map<EinsumAxis, std::set<size_t>> axis_operands;
  bool symbolic_costs = false;
  EinsumContractionTreeStrategy strategy = EinsumContractionTreeStrategy::Failed;
  uint8_t failure = kNoTreeSearchFailure;

  uint8_t search_kind() const { return static_cast<uint8_t>(strategy); }

  // Re-scores the candidates with concrete extents (one per logical axis),
  // the inputs' concrete dims and an element size in bytes (not 0). A greedy
  // plan is searched again with the concrete extents.
  EinsumConcreteContractionTreePlan resolve(const std::map<EinsumAxis, uint64_t>& extents,
                                            const std::vector<std::vector<uint64_t>>& input_dims,
                                            const std::vector<EinsumOperandPlan>& operands,
                                            size_t element_size) const;
};

// The contraction-tree plan of a shape plan, searched when first read. Shape
// inference and the claim check plan every call or node but never read the
// tree, and an exact search over five inputs lowers 1680 candidates. Copies
// of a shape plan share one tree. Reads like std::optional.
class LazyContractionTree {
 public:
  LazyContractionTree() = default;
  explicit LazyContractionTree(std::function<EinsumContractionTreePlan()> build)
      : state_(std::make_shared<State>(std::move(build))) {}

  bool has_value() const { return state_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const EinsumContractionTreePlan& operator*() const;  // a fault when absent
  const EinsumContractionTreePlan* operator->() const { return &**this; }

  // The value last kept under `key` by a caller of this tree (the kernel keeps
  // its choice for the shapes it saw last), or null. A kept value lives as
  // long as the tree.
  std::shared_ptr<const void> memo(const std::vector<uint64_t>& key) const;
  void keep(std::vector<uint64_t> key, std::shared_ptr<const void> value) const;

 private:
  struct State {
    explicit State(std::function<EinsumContractionTreePlan()> b) : build(std::move(b)) {}
    std::once_flag once;
    std::function<EinsumContractionTreePlan()> build;
    std::optional<EinsumContractionTreePlan> plan;
    std::mutex memo_mutex;
    std::vector<uint64_t> memo_key;
    std::shared_ptr<const void> memo_value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnel_ir::einsum
