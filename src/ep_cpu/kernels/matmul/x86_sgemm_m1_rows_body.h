// The single-row product's row-streaming loop, written once for both
// register widths and instantiated by x86_sgemm_batched_avx2.cpp and
// x86_sgemm_batched_avx512.cpp with their own register types (see
// x86_sgemm_m1_body.h for V).
//
// Include only from *_avx2.cpp / *_avx512.cpp files, after <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::m1_rows_body {

// Rows of B per pass over the block: each C value is loaded and stored once
// for this many multiply-adds.
inline constexpr size_t kRowsPerPass = 4;
// Columns of one block: its run of C (16 KiB) stays in the first-level
// cache while every row of B passes over it.
inline constexpr size_t kBlockCols = 4096;

// Columns [0, vec) of the single-row product out = a x b, vec a multiple of
// 8 (b and out at the task's first column). One fused chain per column in k
// order from zero, as in the register kernels, so the bits are theirs; the
// chain is kept in C between passes rather than in a register. Where B's rows
// are wide, a register tile's columns step down B a row apart and read a
// short run of every row (128 columns: 512 bytes of each 8 KiB row), which
// the hardware's prefetchers do not follow; here each pass reads long runs of
// a few consecutive rows.
template <class V>
void columns(const float* a, const float* b, float* out, size_t K, size_t N, size_t vec) {
  constexpr size_t L = V::kLanes;
  for (size_t j0 = 0; j0 < vec; j0 += kBlockCols) {
    const size_t w = std::min(kBlockCols, vec - j0);
    const size_t whole = w / L * L;
    const auto m = V::mask(w - whole);
    for (size_t k = 0; k < K; k += kRowsPerPass) {
      const size_t rows = std::min(kRowsPerPass, K - k);
      const float* br = b + k * N + j0;
      float* c = out + j0;
      const auto a0 = V::set1(a[k]);
      auto pass = [&](size_t j, auto load, auto store) {
        auto acc = k == 0 ? V::zero() : load(c + j);
        acc = V::fma(a0, load(br + j), acc);
        if (rows == kRowsPerPass) {
          acc = V::fma(V::set1(a[k + 1]), load(br + N + j), acc);
          acc = V::fma(V::set1(a[k + 2]), load(br + 2 * N + j), acc);
          acc = V::fma(V::set1(a[k + 3]), load(br + 3 * N + j), acc);
        } else {
          for (size_t r = 1; r < rows; ++r) acc = V::fma(V::set1(a[k + r]), load(br + r * N + j), acc);
        }
        store(c + j, acc);
      };
      auto load = [](const float* p) { return V::load(p); };
      auto store = [](float* p, typename V::Reg v) { V::store(p, v); };
      for (size_t j = 0; j < whole; j += L) pass(j, load, store);
      if (whole < w) {
        pass(whole, [&](const float* p) { return V::load_masked(p, m); },
             [&](float* p, typename V::Reg v) { V::write(p, v, w - whole, true); });
      }
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::m1_rows_body
