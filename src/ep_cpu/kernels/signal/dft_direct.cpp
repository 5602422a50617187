/*
 * Scalar loops that build a block of twiddles and add weighted samples into running sums, eight
 * bins at a time. A caller fills one block for a run of samples, then passes it to an accumulator,
 * which adds to acc without clearing it, so successive runs continue the same sums. The order of
 * the fused steps per bin is part of the result, since each one rounds.
 */
#include "ep_cpu/kernels/signal/dft_direct.h"

#include <cmath>

namespace tarnel_ep_cpu::kernels::dft::direct {

void twiddles(const float* cos, const float* sin, uint64_t n, uint64_t j0, size_t rows, uint64_t k0, uint64_t bins,
              float* tw) {
  for (size_t k = 0; k < kBins; ++k) {
    const uint64_t bin = k0 + k < bins ? (k0 + k) % n : 0;
    // (j * bin) mod n, stepped by bin without forming the product.
    uint64_t at = static_cast<uint64_t>((static_cast<unsigned __int128>(j0) * bin) % n);
    for (size_t j = 0; j < rows; ++j) {
      tw[j * 2 * kBins + k] = cos[at];
      tw[j * 2 * kBins + kBins + k] = sin[at];
      // Both terms are below n, so one subtraction is enough. With n = 5, j0 = 1 and bin 3 the
      // index runs 3, 1, 4, 2.
      at += bin;
      if (at >= n) at -= n;
    }
  }
}

void accumulate_real(size_t lines, size_t rows, const float* sum, const float* diff, size_t stride, const float* tw,
                     float* acc) {
  for (size_t l = 0; l < lines; ++l) {
    float* re = acc + l * 2 * kBins;
    float* im = re + kBins;
    const float* p = sum + l * stride;
    const float* m = diff + l * stride;
    for (size_t j = 0; j < rows; ++j) {
      const float* c = tw + j * 2 * kBins;
      const float* s = c + kBins;
      for (size_t k = 0; k < kBins; ++k) {
        re[k] = std::fma(p[j], c[k], re[k]);
        im[k] = std::fma(m[j], s[k], im[k]);
      }
    }
  }
}

void accumulate_complex(size_t lines, size_t rows, const float* a, const float* b, const float* c, const float* d,
                        size_t stride, const float* tw, float* acc) {
  for (size_t l = 0; l < lines; ++l) {
    float* re = acc + l * 2 * kBins;
    float* im = re + kBins;
    const float *la = a + l * stride, *lb = b + l * stride, *lc = c + l * stride, *ld = d + l * stride;
    for (size_t j = 0; j < rows; ++j) {
      const float* co = tw + j * 2 * kBins;
      const float* si = co + kBins;
      for (size_t k = 0; k < kBins; ++k) {
        re[k] = std::fma(la[j], co[k], re[k]);
        // Negating the factor is exact, so the subtraction still rounds only once.
        re[k] = std::fma(-ld[j], si[k], re[k]);
        im[k] = std::fma(lb[j], co[k], im[k]);
        im[k] = std::fma(lc[j], si[k], im[k]);
      }
    }
  }
}

}  // namespace tarnel_ep_cpu::kernels::dft::direct
