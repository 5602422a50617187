// VarlenAttention ("pkg.vorq", since 1): attention over sequences of
// different lengths packed one after another along the token axis, each
// attending only to its own keys, as cumulative offsets delimit them. Also
// the per-sequence driver the packed operators share.
//
// The kernel is immutable after creation; executions may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::varlen_attention {

class VarlenAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  std::optional<float> scale;
  float softcap = 0.0f;
  bool is_causal = false;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
};

tarnel_ep_api::Result<VarlenAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

// The claim check: none when the node can run here, else the reason.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                              std::span<const tarnel_ir::DataType> dtypes);

class VarlenAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// One offset tensor checked: N + 1 non-negative, non-decreasing values from
// 0 to `total`. Messages carry the "VarlenAttention: " prefix.
tarnel_ep_api::Result<std::vector<int64_t>> offsets(const tarnel_ep_api::TensorView& view, std::string_view name,
                                                    uint64_t total);

// Tokens [start, start + count) of a [tokens, heads, dim] array as a new
// [heads, count, dim] array.
std::vector<float> token_major_to_bhsd(std::span<const float> data, uint64_t start, uint64_t count,
                                       uint64_t heads, uint64_t dim);

// Hides key t of row r when t > r + offset.
class CausalOffset final : public sdpa::AttnBias {
 public:
  explicit CausalOffset(int64_t offset) : offset_(offset) {}
  float at(uint64_t batch, uint64_t head, uint64_t row, uint64_t key) const override;
  bool is_identity() const override { return false; }

 private:
  int64_t offset_;
};

struct PackedAttention {
  std::span<const float> q, k, v;  // token-major [tokens, heads, dim]
  std::span<const int64_t> q_offsets, kv_offsets;
  std::optional<std::span<const int64_t>> valid_lengths;  // one per sequence
  uint64_t sequences = 0;
  uint64_t heads = 0, kv_heads = 0, head_size = 0, v_head_size = 0;
  float scale = 1.0f;
  bool scale_on_inputs = true;
  std::optional<float> softcap;
  bool is_causal = false;
  bool allow_simd = false;
};

// The packed output [q tokens, heads, Dv], each sequence through the core
// on its own. A valid length outside [0, span] fails before anything is
// returned ("VarlenAttention: ..." messages).
tarnel_ep_api::Result<std::vector<float>> compute_packed_attention(const PackedAttention& a);

}  // namespace tarnel_ep_cpu::kernels::varlen_attention
