// The direct-operand tile of the f32 GEMM, written once for both register
// widths: A and B read where they lie, the chains and write-back of the
// packed micro-kernels. Each ISA unit instantiates it with its own register
// type V (a struct of its own namespace), so every instantiation carries the
// ISA in its name and is compiled with that unit's flags only.
//
// V provides, beside the members x86_sgemm_m1_body.h names: `Mask`,
// mask(n) (lanes below n), load_masked(p, mask) (masked-off lanes read as 0
// and never touched) and write(c, v, n, overwrite): lanes below n stored
// (`overwrite`) or added once to c.
//
// Include only from *_avx2.cpp / *_avx512.cpp files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::direct_body {

// R rows by S 16-column strips: C rows r < rows, columns j < cols (rows <= R,
// cols <= 16 S) = [C +] sum over k < kc of a[r lda + k] b[k ldb + j], each
// lane one fused chain in k order. Rows past `rows` repeat row 0 and are
// dropped; columns past `cols` are never read, so they may lie past the end
// of B. Full tiles load without masks.
template <class V, size_t R, size_t S>
[[gnu::always_inline]] inline void tile(const float* a, size_t lda, const float* b, size_t ldb, float* c, size_t ldc,
                                        size_t kc, size_t rows, size_t cols, bool overwrite) {
  constexpr size_t L = V::kLanes;
  constexpr size_t H = S * 16 / L;  // registers across the tile
  const float* row[R];
  for (size_t r = 0; r < R; ++r) row[r] = a + (r < rows ? r : 0) * lda;
  typename V::Reg acc[R][H];
#pragma GCC unroll 12
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (size_t h = 0; h < H; ++h) acc[r][h] = V::zero();
  }
  auto step = [&](size_t k, const typename V::Reg (&x)[H]) __attribute__((always_inline)) {
#pragma GCC unroll 12
    for (size_t r = 0; r < R; ++r) {
      const auto av = V::set1(row[r][k]);
#pragma GCC unroll 4
      for (size_t h = 0; h < H; ++h) acc[r][h] = V::fma(av, x[h], acc[r][h]);
    }
  };
  if (cols == 16 * S) {
    for (size_t k = 0; k < kc; ++k) {
      typename V::Reg x[H];
#pragma GCC unroll 4
      for (size_t h = 0; h < H; ++h) x[h] = V::load(b + k * ldb + L * h);
      step(k, x);
    }
  } else {
    typename V::Mask m[H];
    for (size_t h = 0; h < H; ++h) m[h] = V::mask(cols > L * h ? cols - L * h : 0);
    for (size_t k = 0; k < kc; ++k) {
      typename V::Reg x[H];
#pragma GCC unroll 4
      for (size_t h = 0; h < H; ++h) x[h] = V::load_masked(b + k * ldb + L * h, m[h]);
      step(k, x);
    }
  }
  // Constant indices throughout keep the accumulators in registers.
#pragma GCC unroll 12
  for (size_t r = 0; r < R; ++r) {
    if (r >= rows) break;
#pragma GCC unroll 4
    for (size_t h = 0; h < H; ++h) {
      if (L * h < cols) V::write(c + r * ldc + L * h, acc[r][h], cols - L * h < L ? cols - L * h : L, overwrite);
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::direct_body
