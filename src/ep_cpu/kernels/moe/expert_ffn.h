// The feed-forward network of mixture-of-experts experts and the two drivers
// that run a whole routed layer.
//
// An expert is fc1 -> activation (optionally gated) -> fc2, every projection
// one matrix product per expert block with the weights in their stored
// [out, in] layout (a single row through gemm_bt's column split, blocks of
// rows through the packed transposed-right engine). Three forms:
// - plain: Relu, Gelu, Identity, and Silu without fc3, applied to fc1's output;
// - separate gate: Silu with fc3, Swiglu with swiglu_fusion 0: fc1 is the
//   gate, fc3 the linear part;
// - fused gate: Swiglu with swiglu_fusion 1 (gate at even, linear at odd
//   positions of fc1's 2*I outputs) or 2 (gate first half, linear second).
//
// Both drivers start every output row at +0.0 and add each routed expert's
// (output + fc2 bias) * weight in ascending expert order, multiply and add
// separately, so they agree with each other and do not depend on how rows
// are split over threads. All arithmetic is f32 except GELU (double).
//
// Weights are dense row-major stacked over experts: fc1 [E, F, H], fc2
// [E, H, I], fc3 [E, I, H], in f32 or as Float16/BFloat16 bit patterns that
// the products read in place (a single row through the half GEMV, blocks of
// rows through the packed engine, which widens each K block of 16 weight rows
// as it packs them), so no f32 copy of a half weight outlives a product;
// biases f32 [E, F], [E, H], [E, I]. Callers check the sizes and that the
// separate-gate forms have fc3.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ir/dtype.h"
#include "ep_cpu/kernels/moe/moe_attributes.h"
#include "ep_cpu/kernels/moe/routing.h"

namespace tarnel_ep_cpu::kernels::moe {

using OptionalWeights = std::optional<std::span<const float>>;

// A stack of expert weights: dense f32, or the 16-bit patterns of `type`
// (Float16 or BFloat16).
struct ExpertWeights {
  std::span<const float> f32;
  std::span<const uint16_t> half;
  tarnel_ir::DataType type = tarnel_ir::DataType::Float32;

  ExpertWeights() = default;
  ExpertWeights(std::span<const float> values) : f32(values) {}  // NOLINT: f32 weights convert implicitly
  ExpertWeights(const std::vector<float>& values) : f32(values) {}  // NOLINT
  static ExpertWeights of_half(tarnel_ir::DataType type, std::span<const uint16_t> bits) {
    ExpertWeights w;
    w.half = bits;
    w.type = type;
    return w;
  }
  bool is_half() const { return type != tarnel_ir::DataType::Float32; }
  // Values [offset, offset + count) of the stack.
  ExpertWeights slice(uint64_t offset, uint64_t count) const;
};
using OptionalExpertWeights = std::optional<ExpertWeights>;

// Which network an expert of these attributes runs; `has_fc3` tells Silu's
// gated form from its plain one.
enum class NetworkForm : uint8_t { Plain, SeparateGate, FusedGate };
NetworkForm network_form(const MoeAttributes& attrs, bool has_fc3);

// Element functions: Relu (NaN -> +0), Gelu (tanh form in double; -inf -> 0),
// Silu (x * sigmoid(x)), Identity. Swiglu has no plain element function and
// is passed through unchanged.
float activate(MoeActivation activation, float x);
// The gated value: the gate clamped from above to swiglu_limit (a NaN gate
// becomes the limit), the linear part clamped to +-limit, then
// (lin + beta) * (sigmoid(gate * alpha) * gate).
float gated(float gate, float lin, const MoeAttributes& attrs);

// rows x n_out = x[rows, k_in] . w[n_out, k_in]^T (+ bias per column).
Result<std::vector<float>> linear_grouped(std::span<const float> x, uint64_t rows, const ExpertWeights& w,
                                          OptionalWeights bias, uint64_t n_out, uint64_t k_in);

// y[segment rows] = x[segment rows] . w[expert]^T for every segment of the
// plan; every row of y (assignments x n_out) is overwritten. No bias.
Result<void> grouped_linear(std::span<const float> x, std::span<const ExpertSegment> segments,
                            const ExpertWeights& w, uint64_t n_out, uint64_t k_in, std::span<float> y);

// One expert over `rows` gathered rows x[rows, H]; w1/w2/w3 and the biases
// are that expert's slices. Returns rows x H, fc2 bias included.
Result<std::vector<float>> run_expert_grouped(std::span<const float> x, uint64_t rows, const ExpertWeights& w1,
                                              OptionalWeights b1, const ExpertWeights& w2, OptionalWeights b2,
                                              const OptionalExpertWeights& w3, OptionalWeights b3, uint64_t fc1_size,
                                              uint64_t hidden, uint64_t inter, const MoeAttributes& attrs);

// The whole layer, x[num_rows, H] -> num_rows x H, with weights stacked over
// all experts. The grouped driver needs plan.row_slots filled.
Result<std::vector<float>> run_moe_grouped(const RoutingPlan& plan, std::span<const float> x, const ExpertWeights& w1,
                                           OptionalWeights b1, const ExpertWeights& w2, OptionalWeights b2,
                                           const OptionalExpertWeights& w3, OptionalWeights b3, uint64_t fc1_size,
                                           uint64_t hidden, uint64_t inter, const MoeAttributes& attrs);
Result<std::vector<float>> run_moe_per_expert(const RoutingPlan& plan, std::span<const float> x,
                                              const ExpertWeights& w1, OptionalWeights b1, const ExpertWeights& w2,
                                              OptionalWeights b2, const OptionalExpertWeights& w3, OptionalWeights b3,
                                              uint64_t fc1_size, uint64_t hidden, uint64_t inter,
                                              const MoeAttributes& attrs);

// The grouped driver pays once the largest expert's work
// (rows * hidden * (fc1_size + inter)) reaches ZENDRA_MOE_GROUPED_MIN_WORK
// (read on every call; default 300000000) and the pool has two threads; no
// segments at all also choose it.
bool use_grouped_driver(std::span<const ExpertSegment> segments, uint64_t fc1_size, uint64_t hidden, uint64_t inter);
// The threshold as use_grouped_driver reads it.
uint64_t grouped_min_work();

// op(row index, row) for every row of `width` values; rows run in parallel on
// the general pool from 2 rows and 16384 values on. Each call may write only
// its own row.
void for_each_row(std::span<float> buffer, uint64_t width, const std::function<void(uint64_t, std::span<float>)>& op);

}  // namespace tarnel_ep_cpu::kernels::moe
