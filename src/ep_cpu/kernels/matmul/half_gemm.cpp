#include "ep_cpu/kernels/matmul/half_gemm.h"

#include <algorithm>
#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype_bulk.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/half_gemm_isa.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::half_gemm {

namespace {

enum class Tier { Fma, Avx2, Scalar };

Tier current_tier() {
  if (!supports(kAvx2)) return Tier::Scalar;
  return supports(kFma) ? Tier::Fma : Tier::Avx2;
}

// Element conversion: F16C's scalar instruction and the exact software rule
// give the same value, so the scalar rule serves both.
inline float widen_one(bool bf16, uint16_t v) {
  return bf16 ? tarnel_ir::bf16_bits_to_f32(v) : tarnel_ir::f16_bits_to_f32(v);
}

// Offset of the last element of a strided run of n elements from `start`.
void require_run(std::span<const uint16_t> x, size_t start, size_t stride, size_t n, const char* what) {
  if (n == 0) return;
  size_t last = 0;
  if (__builtin_mul_overflow(n - 1, stride, &last) || __builtin_add_overflow(last, start, &last) ||
      last >= x.size()) {
    tarnel_ir::fault(tarnel_ir::cat("half_gemm: ", what, " operand too short (", x.size(), " values)"));
  }
}

struct Ctx {
  bool bf16;
  Tier tier;
  bool simd_runs;  // contiguous runs widen with the 8-wide converters
  std::span<const uint16_t> a, b;
  size_t ars, acs, brs, bcs;
  float* out;
  size_t K, N;
};

// The n values of `v` from `start` at `stride`, widened into dst (a fault
// when v is too short); contiguous runs take the 8-wide converters.
void widen_run(const Ctx& x, std::span<const uint16_t> v, size_t start, size_t stride, size_t n, float* dst,
               const char* what) {
  require_run(v, start, stride, n, what);
  const uint16_t* src = v.data() + start;
  if (stride == 1 && x.simd_runs) {
    (x.bf16 ? widen_bf16_x86 : widen_f16_x86)({src, n}, {dst, n});
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = widen_one(x.bf16, src[i * stride]);
}

void micro_scalar(const float* ap, size_t kc, const float* bp, size_t ldb, float* out, size_t ldo, size_t mr,
                  size_t nr) {
  for (size_t r = 0; r < mr; ++r) {
    float acc[8] = {};
    for (size_t k = 0; k < kc; ++k) {
      const float av = ap[r * kc + k];
      for (size_t c = 0; c < nr; ++c) acc[c] = acc[c] + av * bp[k * ldb + c];
    }
    for (size_t c = 0; c < nr; ++c) out[r * ldo + c] += acc[c];
  }
}

// The FMA tier's tile products on the widened panels, in larger register
// tiles than the 4 x 8 kernel: a lane of the f32 in-place tile runs the same
// fused chain from 0 in k order and adds it to the output once, so the bits
// are those of the 4 x 8 kernel; the columns past the last whole group of 8
// take the scalar kernel as in every tier.
void fma_tiles(const Ctx& x, const float* ap, size_t kc, const float* bp, size_t nc, float* out, size_t rows) {
  static const bool wide = has_isa(IsaTier::Avx512);
  const size_t tile_rows = wide ? 12 : 6, tile_cols = wide ? 32 : 16;
  const auto tile = wide ? matmul::x86_sgemm::avx512::direct_12x32 : matmul::x86_sgemm::avx2::direct_6x16;
  const size_t full = nc / 8 * 8;
  for (size_t g0 = 0; g0 < rows; g0 += tile_rows) {
    const size_t mr = std::min(tile_rows, rows - g0);
    for (size_t c0 = 0; c0 < full; c0 += tile_cols) {
      tile(ap + g0 * kc, kc, bp + c0, nc, out + g0 * x.N + c0, x.N, kc, mr, std::min(tile_cols, full - c0), false);
    }
    if (full < nc) micro_scalar(ap + g0 * kc, kc, bp + full, nc, out + g0 * x.N + full, x.N, mr, nc - full);
  }
}

void block_task(const Ctx& x, size_t r0, size_t rows) {
  AlignedBuffer<float> apanel(rows * kKBlock);
  AlignedBuffer<float> bpanel(kKBlock * kNBlock);
  alignas(32) float staging[4 * kKBlock];
  const bool b_by_column = x.brs == 1 && x.bcs != 1;
  for (size_t k0 = 0; k0 < x.K; k0 += kKBlock) {
    const size_t kc = std::min(kKBlock, x.K - k0);
    float* ap = apanel.data();
    std::fill_n(ap, rows * kc, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
      widen_run(x, x.a, (r0 + r) * x.ars + k0 * x.acs, x.acs, kc, ap + r * kc, "A");
    }
    for (size_t j0 = 0; j0 < x.N; j0 += kNBlock) {
      const size_t nc = std::min(kNBlock, x.N - j0);
      float* bp = bpanel.data();
      std::fill_n(bp, kc * nc, 0.0f);
      if (b_by_column) {
        // B stored column by column: widen four columns' contiguous runs, then
        // transpose them into the panel rows.
        for (size_t c0 = 0; c0 < nc; c0 += 4) {
          const size_t cw = std::min<size_t>(4, nc - c0);
          for (size_t c = 0; c < cw; ++c) widen_run(x, x.b, k0 + (j0 + c0 + c) * x.bcs, 1, kc, staging + c * kc, "B");
          for (size_t k = 0; k < kc; ++k)
            for (size_t c = 0; c < cw; ++c) bp[k * nc + c0 + c] = staging[c * kc + k];
        }
      } else {
        for (size_t k = 0; k < kc; ++k) widen_run(x, x.b, (k0 + k) * x.brs + j0 * x.bcs, x.bcs, nc, bp + k * nc, "B");
      }
      if (x.tier == Tier::Fma) {
        fma_tiles(x, ap, kc, bp, nc, x.out + r0 * x.N + j0, rows);
        continue;
      }
      for (size_t g0 = 0; g0 < rows; g0 += 4) {
        const size_t mr = std::min<size_t>(4, rows - g0);
        for (size_t c0 = 0; c0 < nc; c0 += 8) {
          const size_t nr = std::min<size_t>(8, nc - c0);
          const float* a_rows = ap + g0 * kc;
          const float* b_cols = bp + c0;
          float* o = x.out + (r0 + g0) * x.N + j0 + c0;
          if (c0 + 16 <= nc && x.tier != Tier::Scalar) {
            // Two full groups in one pass: twice the independent chains.
            (x.tier == Tier::Fma ? avx2::micro_kernel_avx2_fma_x2 : avx2::micro_kernel_avx2_x2)(a_rows, kc, b_cols, nc,
                                                                                              o, x.N, mr);
            c0 += 8;
          } else if (nr == 8 && x.tier == Tier::Fma) {
            avx2::micro_kernel_avx2_fma(a_rows, kc, b_cols, nc, o, x.N, mr);
          } else if (nr == 8 && x.tier == Tier::Avx2) {
            avx2::micro_kernel_avx2(a_rows, kc, b_cols, nc, o, x.N, mr);
          } else {
            micro_scalar(a_rows, kc, b_cols, nc, o, x.N, mr, nr);
          }
        }
      }
    }
  }
}

}  // namespace

size_t parallel_block_height(size_t M, size_t T) {
  const size_t q = ceil_div(M, 2 * std::max<size_t>(T, 1));
  if (q < 2) return 1;
  return (std::min<size_t>(q, 64) + 3) / 4 * 4;
}

void widen_f16_x86(std::span<const uint16_t> src, std::span<float> dst) {
  if (dst.size() < src.size()) tarnel_ir::fault("widen_f16_x86: destination shorter than source");
  if (!src.empty()) dtype::f16c::widen(reinterpret_cast<const tarnel_ir::f16*>(src.data()), src.size(), dst.data());
}

void widen_bf16_x86(std::span<const uint16_t> src, std::span<float> dst) {
  if (dst.size() < src.size()) tarnel_ir::fault("widen_bf16_x86: destination shorter than source");
  if (!src.empty()) {
    dtype::bf16x::widen_quieting(reinterpret_cast<const tarnel_ir::bf16*>(src.data()), src.size(), dst.data());
  }
}

void widen_contiguous(DataType type, std::span<const uint16_t> src, std::span<float> dst) {
  const size_t n = std::min(src.size(), dst.size());
  const bool bf16 = type == DataType::BFloat16;
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (avx2) return bf16 ? widen_bf16_x86(src.first(n), dst) : widen_f16_x86(src.first(n), dst);
  for (size_t i = 0; i < n; ++i) dst[i] = widen_one(bf16, src[i]);
}

void gemm(DataType type, std::span<const uint16_t> a, size_t a_row_stride, size_t a_col_stride,
          std::span<const uint16_t> b, size_t b_row_stride, size_t b_col_stride, std::span<float> out, size_t M,
          size_t K, size_t N) {
  if (type != DataType::Float16 && type != DataType::BFloat16) {
    tarnel_ir::fault("half_gemm: element type must be Float16 or BFloat16");
  }
  const Tier tier = current_tier();
  if (M == 0 || N == 0) return;
  const size_t total = checked_mul(M, N);
  if (out.size() < total) tarnel_ir::fault(tarnel_ir::cat("half_gemm: output holds ", out.size(), " of ", total));
  std::fill(out.begin(), out.end(), 0.0f);
  const bool bf16 = type == DataType::BFloat16;
  const Ctx x{bf16,         tier,         tier != Tier::Scalar && (bf16 || supports(kF16c)),
              a,            b,            a_row_stride,
              a_col_stride, b_row_stride, b_col_stride,
              out.data(),   K,            N};
  const size_t T = general_width();
  size_t height = parallel_block_height(M, T);
  const bool parallel = T >= 2 && sat_mul(sat_mul(M, K), N) >= (size_t{1} << 20) && ceil_div(M, height) > 1;
  if (!parallel) height = std::min<size_t>(M, 64);
  const size_t blocks = ceil_div(M, height);
  general_for_if(parallel, blocks, [&](size_t i) { block_task(x, i * height, std::min(height, M - i * height)); });
}

}  // namespace tarnel_ep_cpu::kernels::half_gemm
