/*
 * Turns one expert's packed blocks, cut from a stacked uint8 projection, into a dense N x K float
 * matrix. The cached entry point first checks the whole projection's byte count, then either
 * expands afresh or goes through a weight identity and the dense cache. Both routes cut the bytes
 * with packed_expert_bytes and expand them with dequantize_expert_slice. Offsets and size checks
 * all rest on expert_stride_bytes, so its rounding must match the packed layout.
 */
#include "ep_cpu/kernels/moe/block_quantized_moe_expand.h"

#include <algorithm>
#include <vector>

#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

using tarnel_ir::cat;

std::atomic<uint64_t> BLOCK_QUANT_MOE_DENSE_EXPANSIONS{0};
tarnel_ep_api::StripedCounter BLOCK_QUANT_MOE_CACHED_DENSE_TEST_HITS;

EpError error(std::string_view message) { return EpError::execution(cat("BlockQuantizedMoE: ", message)); }

Result<uint64_t> ProjectionLayout::expert_stride_bytes() const {
  const uint64_t v = format.values_per_block();
  // Rounds up without forming K + V - 1, which could wrap. K = 70 with V = 32 gives 2 + 1 = 3
  // blocks.
  const uint64_t blocks = input_width / v + (input_width % v != 0);
  uint64_t row = 0, expert = 0;
  if (__builtin_mul_overflow(blocks, format.block_bytes(), &row)) {
    return std::unexpected(error("packed row byte stride overflow"));
  }
  if (__builtin_mul_overflow(output_width, row, &expert)) {
    return std::unexpected(error("packed expert byte stride overflow"));
  }
  return expert;
}

// The expert index is checked against the view's first dimension, not layout.experts, and a view
// without dimensions counts as zero experts, so any index is refused.
Result<PackedBytes> packed_expert_bytes(const TensorView& view, const ProjectionLayout& layout, uint64_t expert) {
  TARNEL_TRY(view.validate());
  if (view.dtype != tarnel_ir::DataType::Uint8) {
    return std::unexpected(error(cat("packed expert dtype ", view.dtype, " unsupported; expected Uint8")));
  }
  const uint64_t experts = view.dims.empty() ? 0 : view.dims[0];
  if (expert >= experts) {
    return std::unexpected(error(cat("expert index ", expert, " is out of range for ", experts, " experts")));
  }
  const uint64_t stride = TARNEL_TRY(layout.expert_stride_bytes());
  uint64_t start = 0, end = 0;
  if (__builtin_mul_overflow(expert, stride, &start)) return std::unexpected(error("expert byte offset overflow"));
  if (__builtin_add_overflow(start, stride, &end)) return std::unexpected(error("expert byte range overflow"));
  // Contiguous bytes need only a range check, whatever the rank. The result points into the view's
  // memory, so that memory must outlive it.
  if (view.is_contiguous()) {
    if (end > view.byte_size()) return std::unexpected(error("expert byte range exceeds packed projection"));
    return PackedBytes::borrowed({view.bytes() + start, stride});
  }
  // The gather below indexes four dims and four strides. Elements are single bytes, so strides can
  // be applied to the byte pointer directly.
  if (view.rank() != 4) {
    return std::unexpected(error(cat("packed expert tensor must have rank 4, got ", tarnel_ir::list_text(view.dims))));
  }
  const uint64_t* d = view.dims.data();
  const uint64_t* s = view.strides.data();
  std::vector<uint8_t> gathered;
  gathered.reserve(static_cast<size_t>(std::min<uint64_t>(stride, d[1] * d[2] * d[3])));
  const uint8_t* base = view.bytes() + expert * s[0];
  for (uint64_t i = 0; i < d[1]; ++i) {
    for (uint64_t j = 0; j < d[2]; ++j) {
      const uint8_t* row = base + i * s[1] + j * s[2];
      for (uint64_t l = 0; l < d[3]; ++l) gathered.push_back(row[l * s[3]]);
    }
  }
  // The gathered count comes from the view's dims and the stride from the layout; a mismatch means
  // the two describe different shapes.
  if (gathered.size() != stride) {
    return std::unexpected(error(cat("materialized expert contains ", gathered.size(), " bytes, expected ", stride)));
  }
  return PackedBytes::owned(std::move(gathered));
}

Result<DenseMatrix> dequantize_expert_slice(BlockFormat format, std::span<const uint8_t> bytes, uint64_t n,
                                            uint64_t k) {
  // The dequantizer gives K rows of N, so the result is transposed here. With n = 2 and k = 3,
  // src[4] (kk = 2, nn = 0) lands in dst[2].
  const DenseMatrix t = TARNEL_TRY(block_quantized_matmul::dequantize_weight_kn(format, k, n, bytes));
  DenseMatrix out(static_cast<size_t>(n * k), DenseMatrix::Init::Uninit);
  // Tiled so that both sides stay in cache; one task per band of output rows.
  constexpr uint64_t kTile = 32;
  const float* src = t.data();
  float* dst = out.data();
  // Each band writes its own output rows, so tasks share no destination. n = 70 gives three bands:
  // rows 0-31, 32-63 and 64-69. Together they fill the uninitialized matrix completely.
  kernels::general_for(static_cast<size_t>((n + kTile - 1) / kTile), [&](size_t band) {
    const uint64_t n0 = band * kTile, n1 = std::min(n, n0 + kTile);
    for (uint64_t k0 = 0; k0 < k; k0 += kTile) {
      const uint64_t k1 = std::min(k, k0 + kTile);
      for (uint64_t kk = k0; kk < k1; ++kk) {
        for (uint64_t nn = n0; nn < n1; ++nn) dst[nn * k + kk] = src[kk * n + nn];
      }
    }
  });
  return out;
}

Result<DenseWeight> ExpertProjectionCache::dequantize_expert_cached(bool constant, uint8_t projection,
                                                                    const TensorView& view, uint64_t expert, uint64_t n,
                                                                    uint64_t k, uint64_t experts, BlockFormat format) {
  const ProjectionLayout layout{k, n, experts, format};
  const uint64_t stride = TARNEL_TRY(layout.expert_stride_bytes());
  uint64_t total = 0;
  if (__builtin_mul_overflow(experts, stride, &total)) {
    return std::unexpected(error("packed projection byte count overflow"));
  }
  if (view.byte_size() != total) {
    return std::unexpected(error(cat("packed projection contains ", view.byte_size(), " bytes, expected ", total)));
  }
  // Counted before the work, so a failed expansion counts too.
  auto expand = [&](const PackedBytes& bytes) -> Result<DenseMatrix> {
    BLOCK_QUANT_MOE_DENSE_EXPANSIONS.fetch_add(1, std::memory_order_relaxed);
    return dequantize_expert_slice(format, bytes.span(), n, k);
  };
  // Bytes that may change between runs must not meet a cached matrix, so this path touches neither
  // identities nor cache.
  if (!constant) {
    const PackedBytes bytes = TARNEL_TRY(packed_expert_bytes(view, layout, expert));
    return std::make_shared<const DenseMatrix>(TARNEL_TRY(expand(bytes)));
  }
  // Projection numbers start at 1; zero would index before the array.
  block_quantized_matmul::ResolvedKey resolved = TARNEL_TRY(identities_[projection - 1].resolve_with(
      view, format, block_quantized_matmul::DenseWeightSubKey{projection, expert, k, n},
      [&] { return packed_expert_bytes(view, layout, expert); }));
  const block_quantized_matmul::CacheLookup found =
      TARNEL_TRY(cache_.get_or_insert_with(resolved.key, [&]() -> Result<DenseMatrix> {
        // Reuses bytes already fetched while resolving the identity; otherwise they are cut out
        // only when the cache asks for an expansion.
        if (!resolved.bytes) resolved.bytes = TARNEL_TRY(packed_expert_bytes(view, layout, expert));
        return expand(*resolved.bytes);
      }));
  if (found.outcome == block_quantized_matmul::CacheOutcome::Hit) {
    BLOCK_QUANT_MOE_CACHED_DENSE_TEST_HITS.add();
  }
  return found.weight;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
