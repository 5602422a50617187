/*
 * Ranks one row's logits, weights the chosen experts, and regroups the choices of all rows by
 * expert. RoutingPlan::build calls routing_weights row by row, collects the results in a bucket
 * per expert, and flattens the buckets into parallel arrays with segments marking each run.
 * build_row_slots then inverts that layout back to rows and must run after build, since it reads
 * the assignments, num_rows and top_k.
 */
#include "ep_cpu/kernels/moe/routing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace tarnel_ep_cpu::kernels::moe {

namespace {

// Position of a float in the IEEE 754 total order: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN. Negative values have their magnitude bits flipped so
// that larger magnitudes sort lower.
int32_t total_order_key(float v) {
  int32_t bits = std::bit_cast<int32_t>(v);
  // Turns -0, the smallest integer, into -1, just below the 0 of +0.
  if (bits < 0) bits ^= 0x7fffffff;
  return bits;
}

}  // namespace

std::vector<RoutedExpert> routing_weights(std::span<const float> logits, std::optional<std::span<const float>> router_weights,
                                          uint64_t k, bool normalize) {
  const size_t e = logits.size();
  std::vector<uint64_t> order(e);
  std::iota(order.begin(), order.end(), uint64_t{0});
  // Integer keys keep the comparison a strict weak ordering even with NaN logits, which std::sort
  // requires; comparing the floats directly would not.
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const int32_t ka = total_order_key(logits[a]);
    const int32_t kb = total_order_key(logits[b]);
    return ka != kb ? ka > kb : a < b;
  });
  const size_t n = static_cast<size_t>(std::min<uint64_t>(k, e));
  std::vector<RoutedExpert> out(n);
  for (size_t i = 0; i < n; ++i) out[i].expert = order[i];
  if (n == 0) return out;

  if (router_weights) {
    const std::span<const float> w = *router_weights;
    // A divisor of 1 leaves the given weights unchanged when not normalizing.
    float s = 1.0f;
    if (normalize) {
      s = 0.0f;
      for (const RoutedExpert& r : out) s += w[r.expert];
    }
    for (RoutedExpert& r : out) r.weight = s == 0.0f ? 0.0f : w[r.expert] / s;
    return out;
  }

  float m = -std::numeric_limits<float>::infinity();
  for (float v : logits) {
    // Subtracting the maximum keeps exp from overflowing for finite logits: 1000 and 999 become
    // exp(0) = 1 and exp(-1), about 0.368.
    if (!std::isnan(v) && v > m) m = v;
  }
  std::vector<float> p(e);
  float s = 0.0f;
  for (size_t i = 0; i < e; ++i) {
    p[i] = std::exp(logits[i] - m);
    s += p[i];
  }
  if (normalize) {
    s = 0.0f;
    for (const RoutedExpert& r : out) s += p[r.expert];
  }
  for (RoutedExpert& r : out) r.weight = p[r.expert] / s;
  return out;
}

RoutingPlan RoutingPlan::build(std::span<const float> logits, uint64_t rows, uint64_t num_experts, uint64_t k,
                               bool normalize) {
  struct Entry {
    uint32_t row;
    float weight;
  };
  std::vector<std::vector<Entry>> per_expert(num_experts);
  // Visiting rows in ascending order leaves each bucket sorted by row without a sort.
  for (uint64_t r = 0; r < rows; ++r) {
    const std::span<const float> row = logits.subspan(r * num_experts, num_experts);
    for (const RoutedExpert& x : routing_weights(row, std::nullopt, k, normalize)) {
      per_expert[x.expert].push_back({static_cast<uint32_t>(r), x.weight});
    }
  }
  size_t total = 0;
  for (const auto& l : per_expert) total += l.size();

  RoutingPlan plan;
  plan.assignment_row.reserve(total);
  plan.assignment_expert.reserve(total);
  plan.assignment_weight.reserve(total);
  for (uint64_t e = 0; e < num_experts; ++e) {
    const std::vector<Entry>& l = per_expert[e];
    if (l.empty()) continue;
    // Taken before the run is appended, so the current array size is the segment's start.
    plan.segments.push_back({e, plan.assignment_row.size(), l.size()});
    for (const Entry& x : l) {
      plan.assignment_row.push_back(x.row);
      plan.assignment_expert.push_back(static_cast<uint32_t>(e));
      plan.assignment_weight.push_back(x.weight);
    }
  }
  plan.num_rows = rows;
  plan.top_k = k;
  return plan;
}

void RoutingPlan::build_row_slots() {
  row_slots.assign(num_rows * top_k, -1);
  std::vector<uint64_t> filled(num_rows, 0);
  for (size_t i = 0; i < assignment_row.size(); ++i) {
    const uint32_t r = assignment_row[i];
    // Assignments are walked expert by expert, so each row's slots fill in ascending expert order.
    // With top_k 4 and only 2 experts, the last two slots stay -1.
    row_slots[r * top_k + filled[r]] = static_cast<int32_t>(i);
    ++filled[r];
  }
}

}  // namespace tarnel_ep_cpu::kernels::moe
