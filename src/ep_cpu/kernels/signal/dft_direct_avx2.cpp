// The direct sums' blocks and the radix-2 stages on 256-bit vectors. Eight
// bins (or eight butterflies) per vector, each lane with its scalar
// counterpart's operations in the same order; compiled without contraction,
// so the radix-2 products round apart as the scalar butterfly's do.
#include <immintrin.h>

#include "ep_cpu/kernels/signal/dft_direct.h"

namespace tarnel_ep_cpu::kernels::dft::direct::avx2 {

namespace {

// The loops below write 8 and 16 as literal offsets and fill whole registers of eight floats, so
// they hold for this block width only.
static_assert(kBins == 8);

// Four lines at a time share each twiddle load; every line keeps its own
// real and imaginary accumulators in registers over the whole run.
constexpr size_t kLineTile = 4;

}  // namespace

// Keeps eight table indices in 32-bit lanes, one per bin, and advances them together from row to
// row. The indices stay in 0 .. n - 1 at each gather, which keeps the reads inside the two tables.
void twiddles(const float* cos, const float* sin, uint64_t n, uint64_t j0, size_t rows, uint64_t k0, uint64_t bins,
              float* tw) {
  alignas(32) int32_t start[kBins], step[kBins];
  for (size_t k = 0; k < kBins; ++k) {
    const uint64_t bin = k0 + k < bins ? (k0 + k) % n : 0;
    step[k] = static_cast<int32_t>(bin);
    // The product is formed in 128 bits and reduced before it is narrowed. With n = 12, j0 = 5 and
    // bin 7 the start is 35 mod 12 = 11, and the next row gives 18 - 12 = 6.
    start[k] = static_cast<int32_t>((static_cast<unsigned __int128>(j0) * bin) % n);
  }
  __m256i at = _mm256_load_si256(reinterpret_cast<const __m256i*>(start));
  const __m256i by = _mm256_load_si256(reinterpret_cast<const __m256i*>(step));
  const __m256i len = _mm256_set1_epi32(static_cast<int32_t>(n));
  const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(n - 1));
  for (size_t j = 0; j < rows; ++j) {
    // The scale of 4 is the size of a float in bytes, so the lanes hold element indices.
    _mm256_storeu_ps(tw + j * 2 * kBins, _mm256_i32gather_ps(cos, at, 4));
    _mm256_storeu_ps(tw + j * 2 * kBins + kBins, _mm256_i32gather_ps(sin, at, 4));
    // at + step < 2n < 2^31: the signed compare sees it exactly.
    at = _mm256_add_epi32(at, by);
    // AVX2 compares integers for greater-than, not greater-or-equal, hence the test against n - 1.
    // The mask keeps n only in lanes that passed the end, and the others subtract 0.
    at = _mm256_sub_epi32(at, _mm256_and_si256(_mm256_cmpgt_epi32(at, last), len));
  }
}

// Loads the sums of a tile once, adds all rows in registers and stores them at the end, so acc
// must hold valid sums on entry and is unchanged when rows is 0. Ten lines run as two tiles of
// four and two single lines.
void accumulate_real(size_t lines, size_t rows, const float* sum, const float* diff, size_t stride, const float* tw,
                     float* acc) {
  size_t l = 0;
  for (; l + kLineTile <= lines; l += kLineTile) {
    float* acc_l = acc + l * 2 * kBins;
    const float* p0 = sum + l * stride;
    const float* m0 = diff + l * stride;
    const float *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    const float *m1 = m0 + stride, *m2 = m1 + stride, *m3 = m2 + stride;
    // Each line owns 16 floats of acc, real half first, so the four lines of the tile start at 0,
    // 16, 32 and 48.
    __m256 r0 = _mm256_loadu_ps(acc_l), i0 = _mm256_loadu_ps(acc_l + 8);
    __m256 r1 = _mm256_loadu_ps(acc_l + 16), i1 = _mm256_loadu_ps(acc_l + 24);
    __m256 r2 = _mm256_loadu_ps(acc_l + 32), i2 = _mm256_loadu_ps(acc_l + 40);
    __m256 r3 = _mm256_loadu_ps(acc_l + 48), i3 = _mm256_loadu_ps(acc_l + 56);
    // Eight sums and two twiddle vectors are live across the row, which leaves room among the 16
    // vector registers for the broadcast samples.
    for (size_t j = 0; j < rows; ++j) {
      const __m256 c = _mm256_loadu_ps(tw + j * 16), s = _mm256_loadu_ps(tw + j * 16 + 8);
      r0 = _mm256_fmadd_ps(_mm256_broadcast_ss(p0 + j), c, r0);
      i0 = _mm256_fmadd_ps(_mm256_broadcast_ss(m0 + j), s, i0);
      r1 = _mm256_fmadd_ps(_mm256_broadcast_ss(p1 + j), c, r1);
      i1 = _mm256_fmadd_ps(_mm256_broadcast_ss(m1 + j), s, i1);
      r2 = _mm256_fmadd_ps(_mm256_broadcast_ss(p2 + j), c, r2);
      i2 = _mm256_fmadd_ps(_mm256_broadcast_ss(m2 + j), s, i2);
      r3 = _mm256_fmadd_ps(_mm256_broadcast_ss(p3 + j), c, r3);
      i3 = _mm256_fmadd_ps(_mm256_broadcast_ss(m3 + j), s, i3);
    }
    _mm256_storeu_ps(acc_l, r0), _mm256_storeu_ps(acc_l + 8, i0);
    _mm256_storeu_ps(acc_l + 16, r1), _mm256_storeu_ps(acc_l + 24, i1);
    _mm256_storeu_ps(acc_l + 32, r2), _mm256_storeu_ps(acc_l + 40, i2);
    _mm256_storeu_ps(acc_l + 48, r3), _mm256_storeu_ps(acc_l + 56, i3);
  }
  // The leftover lines go through the same two fused steps per row, so a line's bits do not depend
  // on whether it fell into a tile.
  for (; l < lines; ++l) {
    float* acc_l = acc + l * 2 * kBins;
    const float *p = sum + l * stride, *m = diff + l * stride;
    __m256 r = _mm256_loadu_ps(acc_l), i = _mm256_loadu_ps(acc_l + 8);
    for (size_t j = 0; j < rows; ++j) {
      r = _mm256_fmadd_ps(_mm256_broadcast_ss(p + j), _mm256_loadu_ps(tw + j * 16), r);
      i = _mm256_fmadd_ps(_mm256_broadcast_ss(m + j), _mm256_loadu_ps(tw + j * 16 + 8), i);
    }
    _mm256_storeu_ps(acc_l, r), _mm256_storeu_ps(acc_l + 8, i);
  }
}

// Takes two lines per pass instead of kLineTile, with four fused steps per line and row; an odd
// last line goes through the loop at the end.
void accumulate_complex(size_t lines, size_t rows, const float* a, const float* b, const float* c, const float* d,
                        size_t stride, const float* tw, float* acc) {
  // Only the sign bit is set, so the XOR below negates a value exactly, zeros included, as the
  // scalar body's unary minus does.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  size_t l = 0;
  for (; l + 2 <= lines; l += 2) {
    float* acc_l = acc + l * 2 * kBins;
    const float *a0 = a + l * stride, *b0 = b + l * stride, *c0 = c + l * stride, *d0 = d + l * stride;
    const float *a1 = a0 + stride, *b1 = b0 + stride, *c1 = c0 + stride, *d1 = d0 + stride;
    __m256 r0 = _mm256_loadu_ps(acc_l), i0 = _mm256_loadu_ps(acc_l + 8);
    __m256 r1 = _mm256_loadu_ps(acc_l + 16), i1 = _mm256_loadu_ps(acc_l + 24);
    for (size_t j = 0; j < rows; ++j) {
      const __m256 co = _mm256_loadu_ps(tw + j * 16), si = _mm256_loadu_ps(tw + j * 16 + 8);
      r0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + j), co, r0);
      // This step builds on the rounded result of the one before. Swapping the two, or joining
      // their products first, would change the bits and part from the scalar body.
      r0 = _mm256_fmadd_ps(_mm256_xor_ps(_mm256_broadcast_ss(d0 + j), sign), si, r0);
      i0 = _mm256_fmadd_ps(_mm256_broadcast_ss(b0 + j), co, i0);
      i0 = _mm256_fmadd_ps(_mm256_broadcast_ss(c0 + j), si, i0);
      r1 = _mm256_fmadd_ps(_mm256_broadcast_ss(a1 + j), co, r1);
      r1 = _mm256_fmadd_ps(_mm256_xor_ps(_mm256_broadcast_ss(d1 + j), sign), si, r1);
      i1 = _mm256_fmadd_ps(_mm256_broadcast_ss(b1 + j), co, i1);
      i1 = _mm256_fmadd_ps(_mm256_broadcast_ss(c1 + j), si, i1);
    }
    _mm256_storeu_ps(acc_l, r0), _mm256_storeu_ps(acc_l + 8, i0);
    _mm256_storeu_ps(acc_l + 16, r1), _mm256_storeu_ps(acc_l + 24, i1);
  }
  for (; l < lines; ++l) {
    float* acc_l = acc + l * 2 * kBins;
    const float *la = a + l * stride, *lb = b + l * stride, *lc = c + l * stride, *ld = d + l * stride;
    __m256 r = _mm256_loadu_ps(acc_l), i = _mm256_loadu_ps(acc_l + 8);
    for (size_t j = 0; j < rows; ++j) {
      const __m256 co = _mm256_loadu_ps(tw + j * 16), si = _mm256_loadu_ps(tw + j * 16 + 8);
      r = _mm256_fmadd_ps(_mm256_broadcast_ss(la + j), co, r);
      r = _mm256_fmadd_ps(_mm256_xor_ps(_mm256_broadcast_ss(ld + j), sign), si, r);
      i = _mm256_fmadd_ps(_mm256_broadcast_ss(lb + j), co, i);
      i = _mm256_fmadd_ps(_mm256_broadcast_ss(lc + j), si, i);
    }
    _mm256_storeu_ps(acc_l, r), _mm256_storeu_ps(acc_l + 8, i);
  }
}

// Works in place on groups of 2 * half values, and the stage's twiddles restart at 0 for each
// group. n must be a multiple of 2 * half, and half a multiple of 8, or a vector would run from
// the lower half into the upper. With n = 32 and half = 8 there are two groups, at 0 and 16, of
// one vector step each.
void radix2_stage(float* re, float* im, size_t n, size_t half, const float* c, const float* s) {
  for (size_t s0 = 0; s0 < n; s0 += 2 * half) {
    for (size_t j = 0; j < half; j += 8) {
      float *lr = re + s0 + j, *li = im + s0 + j;
      float *hr = lr + half, *hi = li + half;
      const __m256 cj = _mm256_loadu_ps(c + j), sj = _mm256_loadu_ps(s + j);
      const __m256 xr = _mm256_loadu_ps(hr), xi = _mm256_loadu_ps(hi);
      const __m256 t_re = _mm256_sub_ps(_mm256_mul_ps(cj, xr), _mm256_mul_ps(sj, xi));
      const __m256 t_im = _mm256_add_ps(_mm256_mul_ps(cj, xi), _mm256_mul_ps(sj, xr));
      const __m256 ur = _mm256_loadu_ps(lr), ui = _mm256_loadu_ps(li);
      // All four inputs are already in registers here; the stores overwrite the places they were
      // read from.
      _mm256_storeu_ps(hr, _mm256_sub_ps(ur, t_re));
      _mm256_storeu_ps(hi, _mm256_sub_ps(ui, t_im));
      _mm256_storeu_ps(lr, _mm256_add_ps(ur, t_re));
      _mm256_storeu_ps(li, _mm256_add_ps(ui, t_im));
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::dft::direct::avx2
