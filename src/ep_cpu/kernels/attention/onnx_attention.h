// Attention of the ONNX domain (opsets 23 and 24): query, key and value in
// the packed-heads 3-D form or the per-head 4-D form, an optional past cache
// returned with the new rows as the present cache, a bool or float mask, the
// per-batch valid key lengths of opset 24 and a causal boundary, all turned
// into one additive bias for the shared attention core. Computes in f32
// whatever the element types.
//
// The kernel is immutable after creation; executions may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/attention/sdpa.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::attention {

class AttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  std::optional<int64_t> q_num_heads;
  std::optional<int64_t> kv_num_heads;
  std::optional<float> scale;  // present only when the attribute is a Float > 0
  uint64_t qk_matmul_output_mode = 0;
  float softcap = 0.0f;
  uint32_t opset = 24;
  bool is_causal = false;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

tarnel_ep_api::Result<AttentionKernel> attributes_from_node(const tarnel_ir::Node& node, uint32_t opset);

// The claim check: none when the node's attributes are accepted, else the
// display text of the error.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node);

class AttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  explicit AttentionFactory(uint32_t since_version) : since_version_(since_version) {}
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;

 private:
  uint32_t since_version_;
};

// The resolved attn_mask: none, float values or bool flags over `dims`.
struct Mask {
  enum class Form : uint8_t { None, Float, Bool };
  Form form = Form::None;
  std::vector<float> values;  // Float
  std::vector<uint8_t> flags; // Bool: nonzero is visible
  std::vector<uint64_t> dims;

  // The mask's additive term for one score; the mask's shape must have been
  // accepted by `check_mask_shape` against the same extents.
  float bias(uint64_t batch, uint64_t head, uint64_t row, uint64_t key, uint64_t total) const;
};

// Rejects a mask that cannot broadcast against [B, Hq, Sq, T]: a rank above
// 4, or an axis (the last excepted) whose extent is neither 1 nor the extent
// it aligns with. The last axis may be shorter than T (the keys beyond it are
// masked).
tarnel_ep_api::Result<void> check_mask_shape(std::span<const uint64_t> dims, uint64_t batch, uint64_t heads,
                                             uint64_t q_len, uint64_t total);

// The one bias the core adds: valid key lengths, then the causal boundary,
// then the mask.
class AttnMaskBias final : public sdpa::AttnBias {
 public:
  AttnMaskBias(const Mask& mask, std::vector<int64_t> causal_offset, std::vector<std::optional<int64_t>> valid,
               uint64_t total, bool is_causal)
      : mask_(mask), offset_(std::move(causal_offset)), valid_(std::move(valid)), total_(total), causal_(is_causal) {}
  float at(uint64_t batch, uint64_t head, uint64_t row, uint64_t key) const override;
  bool is_identity() const override { return false; }
  void add_row(uint64_t batch, uint64_t head, uint64_t row, std::span<float> scores) const override;

 private:
  const Mask& mask_;
  std::vector<int64_t> offset_;
  std::vector<std::optional<int64_t>> valid_;
  uint64_t total_;
  bool causal_;
};

}  // namespace tarnel_ep_cpu::kernels::attention
