// Top-k routing of mixture-of-experts token rows.
//
// routing_weights picks one row's experts: every expert ranked by its router
// logit in the IEEE 754 total order (ties to the lower index), the first k
// taken, each weighted by the softmax over all experts (optionally
// renormalized over the chosen ones) or by a given row of router weights.
// RoutingPlan regroups all rows of a layer expert-major, so that each
// expert's rows form one contiguous block for its feed-forward network.
//
// Both are deterministic: every sum runs in a fixed order in single
// precision and nothing depends on threads. Pure functions of their inputs;
// callers validate sizes before routing (nothing here fails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnel_ep_cpu::kernels::moe {

struct RoutedExpert {
  uint64_t expert = 0;
  float weight = 0.0f;
  bool operator==(const RoutedExpert&) const = default;
};

// min(k, logits.size()) pairs in selection order (highest logit first).
// `router_weights`, when given, holds at least logits.size() values and
// supplies the weights: divided by their sum over the chosen experts when
// `normalize` (all 0 when that sum is zero), else taken unchanged. Without
// it the weights are softmax probabilities; a NaN or +infinity logit makes
// the whole row's weights NaN, as the formula gives.
std::vector<RoutedExpert> routing_weights(std::span<const float> logits, std::optional<std::span<const float>> router_weights,
                                          uint64_t k, bool normalize);

// One expert's run of assignments: entries [start, start + count).
struct ExpertSegment {
  uint64_t expert = 0;
  uint64_t start = 0;
  uint64_t count = 0;
  bool operator==(const ExpertSegment&) const = default;
};

// The routing of all rows, expert-major: the assignments of expert 0 (in
// ascending row order), then of expert 1, ...; one segment per expert that
// received a row, in ascending expert order.
struct RoutingPlan {
  std::vector<uint32_t> assignment_row;
  std::vector<uint32_t> assignment_expert;
  std::vector<float> assignment_weight;
  // Empty until build_row_slots: num_rows x top_k assignment indices, a row's
  // valid entries packed at the front in ascending expert order, -1 after.
  std::vector<int32_t> row_slots;
  std::vector<ExpertSegment> segments;
  uint64_t num_rows = 0;
  uint64_t top_k = 0;

  // `logits` holds at least rows x num_experts values, row-major.
  static RoutingPlan build(std::span<const float> logits, uint64_t rows, uint64_t num_experts, uint64_t k,
                           bool normalize);
  // Fills row_slots, replacing what it held.
  void build_row_slots();
};

}  // namespace tarnel_ep_cpu::kernels::moe
