// CompressedSparseAttention ("pkg.vorq", frozen version 1): stateful
// attention over a compressed KV cache. Every compression_ratio positions of
// a compressor stream are pooled into one stored record; at ratio 4 a narrow
// index stream picks each query's index_topk records, at ratio 128 a query
// attends every complete record; both add a dense window of recent positions
// from current_kv and a per-head sink logit. All state travels through the
// graph: past caches and carries come in, present ones go out, so the kernel
// itself keeps nothing between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/registry.h"
#include "ep_cpu/kernels/compressed_sparse_attention/record_format.h"
#include "ir/node.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

struct CsaConfig {
  uint64_t num_heads = 0, head_dim = 0, qk_rope_head_dim = 0, compression_ratio = 0;
  uint64_t index_num_heads = 0, index_head_dim = 0, index_topk = 0;
  float scale = 0;  // 0: 1/sqrt(head_dim)
  CacheFormat cache_format = CacheFormat::F32;
};

// The positional input names, for messages.
inline constexpr std::string_view kInputNames[20] = {
    "query",           "current_kv",          "compressor_kv",         "compressor_gate",
    "compressor_ape",  "compressor_norm",     "past_compressed_kv",    "past_compression_carry",
    "seqlens_k",       "total_sequence_length", "head_sink",           "index_query",
    "index_weight",    "index_compressor_kv", "index_compressor_gate", "index_compressor_ape",
    "index_compressor_norm", "past_index_key", "past_index_carry",     "attention_bias"};

class StatefulCompressedSparseAttentionKernel final : public tarnel_ep_api::Kernel {
 public:
  explicit StatefulCompressedSparseAttentionKernel(CsaConfig c) : config_(c) {}
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override;
  bool supports_strided_input(size_t) const override { return true; }
  const CsaConfig& config() const { return config_; }

 private:
  Result<void> execute_ratio4(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const;
  Result<void> execute_ratio128(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const;
  CsaConfig config_;
};

// Validates the node against the frozen contract (counts, presence,
// attributes) and builds the kernel; the input shapes are not used.
class CompressedSparseAttentionFactory final : public tarnel_ep_api::KernelFactory {
 public:
  Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const override;
};

// The ratio-dependent input and output counts.
Result<void> validate_ratio_specific_v1_schema(const tarnel_ir::Node& node, uint64_t ratio);
// Attribute readers: "missing required integer attribute {name}", "{name}
// must be positive, got {v}"; absent as 0, "attribute {name} must be an
// integer", "{name} must be non-negative, got {v}"; absent or 1, "{name} must
// be 1, got {v}".
Result<uint64_t> required_positive_int(const tarnel_ir::Node& node, std::string_view name);
Result<uint64_t> optional_nonnegative_int(const tarnel_ir::Node& node, std::string_view name);
Result<void> require_int_attr(const tarnel_ir::Node& node, std::string_view name);

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
