/*
 * Turns a packed weight tensor into bytes and expands those bytes into a row-major K x N f32
 * matrix. The packed blocks lie column by column while the output is row by row, so each task
 * decodes a tile of columns into scratch and then transposes it into place. Sizes are checked
 * before the output is allocated, and the tasks write disjoint rectangles, so they share nothing
 * but one error flag.
 */
#include "ep_cpu/kernels/block_quant/dequantize.h"

#include <algorithm>
#include <atomic>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/quantize/block_dequant.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::block_quantized_matmul {

using tarnel_ir::cat;

namespace {

// Columns one task decodes before writing them out row by row: the scratch
// (kTile x 256 f32, 16 KiB) stays in L1 and every output row gets kTile
// contiguous values instead of one scattered store per column.
constexpr uint64_t kTile = 16;
// Columns of one task; with one task per block row alone, formats of 256
// values per block would give a 4096-row weight only 16 tasks.
constexpr uint64_t kTaskColumns = 512;

}  // namespace

Result<PackedBytes> packed_tensor_bytes(const TensorView& view) {
  TARNEL_TRY(view.validate());
  if (view.dtype != DataType::Uint8) {
    return std::unexpected(error(cat("packed weight dtype ", view.dtype, " unsupported; expected Uint8")));
  }
  if (view.is_contiguous()) return PackedBytes::borrowed({view.bytes(), view.byte_size()});
  return PackedBytes::owned(TARNEL_TRY(to_dense_bytes(view)));
}

Result<DenseMatrix> dequantize_weight_kn(BlockFormat format, uint64_t k, uint64_t n, std::span<const uint8_t> packed) {
  return dequantize_weight_kn(format, k, n, packed, best_decoders());
}

Result<DenseMatrix> dequantize_weight_kn(BlockFormat format, uint64_t k, uint64_t n, std::span<const uint8_t> packed,
                                         const DecoderTable& decoders) {
  const uint64_t V = format.values_per_block(), B = format.block_bytes();
  const uint64_t nb = ceil_div(k, V);
  uint64_t expected = 0;
  if (__builtin_mul_overflow(n, nb, &expected) || __builtin_mul_overflow(expected, B, &expected)) {
    return std::unexpected(error("packed_B byte count overflow"));
  }
  if (packed.size() != expected) {
    return std::unexpected(error(cat("packed_B must contain exactly ", expected, " bytes, got ", packed.size())));
  }
  uint64_t count = 0;
  if (__builtin_mul_overflow(k, n, &count)) return std::unexpected(error("dequantized weight element count overflow"));
  uint64_t chunk = 0;
  if (__builtin_mul_overflow(std::min(k, V), n, &chunk)) {
    return std::unexpected(error("dequantized block-row element count overflow"));
  }
  // Uninitialized memory is acceptable only because the tasks' row and column ranges together
  // cover the matrix without gaps; a change to the partition must keep that.
  DenseMatrix out(count, DenseMatrix::Init::Uninit);

  const BlockDecoder decode = decoders[format.code];
  const bool check_scale = format == BlockFormat::Mxfp4;
  std::atomic<bool> reserved_scale{false};
  const uint64_t column_tasks = ceil_div(n, kTaskColumns);
  const uint8_t* src = packed.data();
  float* dst = out.data();
  kernels::general_for(nb * column_tasks, [&](size_t t) {
    const uint64_t r = t / column_tasks;
    // With n = 1200 there are 3 column tasks per block row: t = 5 gives r = 1 and columns 1024 to
    // 1199.
    const uint64_t c_begin = (t % column_tasks) * kTaskColumns, c_end = std::min(n, c_begin + kTaskColumns);
    // Short for a partial last block: k = 300 with V = 256 gives 256 rows for r = 0 and 44 for r =
    // 1.
    const uint64_t rows = std::min(k, r * V + V) - r * V;
    // The row size of 256 requires that V not exceed 256, since decode is handed V values per
    // column.
    float scratch[kTile][256] = {};
    for (uint64_t c0 = c_begin; c0 < c_end; c0 += kTile) {
      const uint64_t width = std::min(kTile, c_end - c0);
      for (uint64_t j = 0; j < width; ++j) {
        // Each column's nb blocks are contiguous, so the next column's block for the same r is nb
        // * B bytes further on.
        const uint8_t* block = src + ((c0 + j) * nb + r) * B;
        // A task cannot return an error, so it raises a flag that is examined after the loop.
        // Relaxed order suffices because no other data is published through the flag.
        if (check_scale && block[0] == 255) reserved_scale.store(true, std::memory_order_relaxed);
        decode({block, B}, {scratch[j], V});
      }
      for (uint64_t i = 0; i < rows; ++i) {
        float* row = dst + (r * V + i) * n + c0;
        for (uint64_t j = 0; j < width; ++j) row[j] = scratch[j][i];
      }
    }
  });
  if (reserved_scale.load()) return std::unexpected(block_dequant::require_finite_scale(block_dequant::kFp4Name, 255).error());
  return out;
}

}  // namespace tarnel_ep_cpu::kernels::block_quantized_matmul
