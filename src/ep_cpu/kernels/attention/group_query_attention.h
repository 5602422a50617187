// GroupQueryAttention (com.microsoft, since 1): grouped query heads over a
// key/value cache carried from step to step, per-batch sequence lengths,
// optional rotary embedding, local window, softcap and per-head sink logits.
// Computes in f32 whatever the element types: inputs are widened, outputs
// narrowed on write.
//
// One execution: checks, Q/K/V laid out head-major, past caches read,
// sequence lengths resolved, rotary applied to the new query and key rows,
// the present cache produced (in place in the host's shared buffers, straight
// into the present outputs, or in scratch), every query row attended through
// the decode routines (per row, fused per KV head, or split over key chunks),
// then the output and any scratch present written.
//
// The kernel is immutable after creation; executions may run concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::group_query_attention {

class GroupQueryAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  std::optional<float> scale;  // present only when the attribute is a Float > 0
  uint64_t num_heads = 0;
  uint64_t kv_num_heads = 0;
  int64_t local_window_size = -1;  // checked at execution: -1 or > 0
  float softcap = 0.0f;
  bool do_rotary = false;
  bool rotary_interleaved = false;

  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                      std::span<const tarnel_ep_api::TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
};

// The kernel's configuration from the node's attributes, or the first
// attribute error.
tarnel_ep_api::Result<GroupQueryAttentionKernel> attributes_from_node(const tarnel_ir::Node& node);

// The claim check: none when the node can run here, else the display text of
// the error it would fail with. Beyond the attributes it refuses what the
// node's own inputs and outputs show it would refuse at execution (an
// attention bias, quantized-cache scales, a score output, a local window
// other than -1 or positive), so that the host runs such nodes itself.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node);

class GroupQueryAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// Process-wide counts of the executions that took each way of producing the
// present cache and each attention route. Nothing in the system reads them;
// they show tests which way ran.
struct Counters {
  std::atomic<uint64_t> present_inplace_calls{0};       // in place, f32
  std::atomic<uint64_t> present_direct_calls{0};        // straight into the present outputs
  std::atomic<uint64_t> present_inplace_half_calls{0};  // in place, Float16 or BFloat16
  std::atomic<uint64_t> present_direct_half_calls{0};   // straight into Float16 or BFloat16 present outputs
  std::atomic<uint64_t> present_scratch_calls{0};       // in scratch, copied afterwards
  std::atomic<uint64_t> attention_split_count{0};       // split over key chunks
  std::atomic<uint64_t> group_fused_calls{0};           // fused per KV head
};
Counters& counters();

namespace testing {
// Makes the next execution read the tuning environment variables (and the
// cache size) again instead of the values kept for the process.
void reread_tuning();
}  // namespace testing

}  // namespace tarnel_ep_cpu::kernels::group_query_attention
