// One expert's projection of a BlockQuantizedMoE node as a dense f32 matrix.
//
// A packed projection is uint8 [E, N, K / V, B]: expert e's N rows of K / V
// blocks follow one another. An expert is cut out of it (borrowed when the
// view is contiguous, gathered otherwise) and expanded to N x K row-major f32,
// one row per output feature, the layout the expert drivers multiply with.
//
// Constant weights are expanded once per (expert, projection) and kept in the
// kernel's own dense cache under ZENDRA_CPU_BLOCK_QUANT_CACHE_BYTES; a weight
// whose placement, dims, strides or format change starts a new identity
// generation. The cache expands outside its lock, so a long expansion never
// stalls other projections; callers wanting the one being expanded wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ep_api/striped_counter.h"
#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/block_quant/block_format.h"
#include "ep_cpu/kernels/block_quant/dense_weight_cache.h"
#include "ep_cpu/kernels/block_quant/dequantize.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

using block_quantized_matmul::BlockFormat;
using block_quantized_matmul::DenseMatrix;
using block_quantized_matmul::DenseWeight;
using block_quantized_matmul::PackedBytes;
using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorView;

// "BlockQuantizedMoE: {message}" (Execution).
EpError error(std::string_view message);

// Every expansion of an expert projection, and every dense-cache hit; for
// inspection only.
extern std::atomic<uint64_t> BLOCK_QUANT_MOE_DENSE_EXPANSIONS;
extern tarnel_ep_api::StripedCounter BLOCK_QUANT_MOE_CACHED_DENSE_TEST_HITS;

struct ProjectionLayout {
  uint64_t input_width = 0;   // K
  uint64_t output_width = 0;  // N
  uint64_t experts = 0;       // E
  BlockFormat format;

  // N * ceil(K / V) * B ("packed row byte stride overflow", "packed expert
  // byte stride overflow").
  Result<uint64_t> expert_stride_bytes() const;
};

// The packed bytes of one expert, borrowed from a contiguous view.
Result<PackedBytes> packed_expert_bytes(const TensorView& view, const ProjectionLayout& layout, uint64_t expert);

// Expands one expert's N packed rows of K values to N x K row-major f32.
Result<DenseMatrix> dequantize_expert_slice(BlockFormat format, std::span<const uint8_t> bytes, uint64_t n, uint64_t k);

// A kernel's dense cache and the identities of its three packed projections.
class ExpertProjectionCache {
 public:
  // The process budget applies unless a test gives one.
  explicit ExpertProjectionCache(std::optional<uint64_t> budget_override = std::nullopt) : cache_(budget_override) {}
  ExpertProjectionCache(const ExpertProjectionCache&) = delete;
  ExpertProjectionCache& operator=(const ExpertProjectionCache&) = delete;

  // Expert `expert`'s projection (1 fc1, 2 fc2, 3 fc3) as N x K f32. With
  // `constant` the matrix is looked up in, and kept in, the dense cache;
  // otherwise it is expanded afresh.
  Result<DenseWeight> dequantize_expert_cached(bool constant, uint8_t projection, const TensorView& view,
                                               uint64_t expert, uint64_t n, uint64_t k, uint64_t experts,
                                               BlockFormat format);

  const block_quantized_matmul::DenseWeightCache& cache() const { return cache_; }
  const block_quantized_matmul::DenseWeightIdentity& identity(uint8_t projection) const {
    return identities_[projection - 1];
  }

 private:
  block_quantized_matmul::DenseWeightCache cache_;
  block_quantized_matmul::DenseWeightIdentity identities_[3];
};

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
