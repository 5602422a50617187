// The half prefill GEBP on the f32 packed engine.
#include <algorithm>
#include <vector>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_column_task.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm {

// Multiplies half-precision A and B into f32 C: A is widened and packed once, then the column
// tasks all read that copy, while each widens and packs its own columns of B, one K block at a
// time, and writes only those columns of C.
void half_prefill_gebp(tarnel_ir::DataType type, std::span<const uint16_t> a, std::span<const uint16_t> b,
                       std::span<float> c, size_t M, size_t K, size_t N) {
  using tarnel_ir::DataType;
  if (type != DataType::Float16 && type != DataType::BFloat16) {
    tarnel_ir::fault("half_prefill_gebp: element type must be Float16 or BFloat16");
  }
  if (M == 0 || N == 0) return;
  const size_t total = checked_mul(M, N);
  if (c.size() < total) tarnel_ir::fault(tarnel_ir::cat("half_prefill_gebp: C holds ", c.size(), " of ", total));
  // With no K block to run, column_task would leave C's old contents in place, so the empty sum is
  // written here.
  if (K == 0) {
    std::fill_n(c.data(), total, 0.0f);
    return;
  }
  const size_t a_len = checked_mul(M, K);
  if (a.size() < a_len) tarnel_ir::fault(tarnel_ir::cat("half_prefill_gebp: A holds ", a.size(), " of ", a_len));
  if (b.size() < checked_mul(K, N)) {
    tarnel_ir::fault(tarnel_ir::cat("half_prefill_gebp: B holds ", b.size(), " of ", K * N));
  }
  ScratchLease packed = packed_a_scratch(M, K);
  {
    // The widened copy is needed only until pack_a has read it; the inner scope ends its lease
    // before the tasks start, while packed outlives them.
    ScratchLease wide(ScratchSlot::Widened, a_len);
    half_gemm::widen_contiguous(type, a.first(a_len), wide.span());
    pack_a(wide.span(), packed.span(), M, K);
  }
  const bool bf16 = type == DataType::BFloat16;
  const bool f16c = !bf16 && supports(kF16c);
  auto pack = [&](float* buf, size_t first, size_t width, size_t kb, size_t kc) {
    // One past the last value read: N = 100, kb = 256, kc = 44, first = 64, width = 36 gives 299 *
    // 100 + 100 = 30000, exactly K * N for K = 300.
    if ((kb + kc - 1) * N + first + width > b.size()) tarnel_ir::fault("half_prefill_gebp: B row beyond its buffer");
    if (bf16) {
      avx2::pack_b_half_bf16_avx2(b.data(), buf, N, kb, kc, first, width);
    } else if (f16c) {
      avx2::pack_b_half_f16c(b.data(), buf, N, kb, kc, first, width);
    } else {
      for (size_t s = 0; s * kStripCols < width; ++s) {
        const size_t ncols = std::min(width - s * kStripCols, kStripCols);
        for (size_t r = 0; r < kc; ++r) {
          float* dst = buf + s * kStripStride + r * kStripCols;
          half_gemm::widen_contiguous(type, b.subspan((kb + r) * N + first + s * kStripCols, ncols), {dst, ncols});
          // The micro-kernels read all 16 slots of a row, so a 4-column last strip needs 12 zeros
          // over what the scratch held before.
          std::fill(dst + ncols, dst + kStripCols, 0.0f);
        }
      }
    }
  };
  const size_t P = column_task_width(N, general_width());
  // Small products may get widths above P, so pack must take several strips.
  for_column_tasks(N, P, work_of(M, K, N), [&](size_t first, size_t width) {
    column_task(packed.span(), c.data(), M, K, N, first, width, pack);
  });
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm
