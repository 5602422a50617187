// The small route on 8-lane registers. Sixteen registers hold the sums of
// three output channels by four registers, their three broadcast weights
// and the input register they share (four channels by two load more than
// they sum); a depthwise convolution sums three channels by three registers
// on one mask load a register; a lone channel holds eight registers of its
// plane for as many chains in flight. The lane masks come from the plan
// already widened to one word a lane, as the masked load reads them.
// Compiled with AVX2 and FMA; entered only after the run-time feature test.
#include <immintrin.h>

#include <algorithm>

#include "ep_cpu/kernels/conv/conv_small_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx2.h"

namespace tarnel_ep_cpu::kernels::conv::avx2 {

namespace {

// The register at p with the lanes whose word of m is 0 zeroed, where every
// lane of it may be read: a plain load and a mask, which cost less than the
// masked load's two operations (more so when it crosses a cache line).
inline __m256 load_inside(const int32_t* m, const float* p) {
  return _mm256_and_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(reinterpret_cast<const float*>(m)));
}

// The lanes of a register of outputs from position `from` that lie below n:
// a whole register stored plainly, a masked store only for the plane's
// last.
inline void store(float* o, size_t n, size_t from, __m256 s) {
  if (from + 8 <= n) {
    _mm256_storeu_ps(o, s);
  } else {
    _mm256_maskstore_ps(o, lanes(n, from), s);
  }
}

// Output channels m0 .. m0 + rows - 1 (rows <= MB; the rows past them repeat
// the last one's sums and are not stored), 8-lane registers v0 .. v0 + VB - 1
// of V. `Whole`: SmallPlan::whole; `Last`: register v0 + VB - 1 is the
// plane's last, the one whole taps read through the plane's tail mask.
// `Inside`: every register read lies in readable memory (SmallArgs::inside_from).
template <size_t MB, size_t VB, bool Whole, bool Inside, bool Last>
void block(const SmallArgs& a, size_t m0, size_t rows, size_t v0) {
  const size_t V = (a.n + 7) / 8;
  const __m256i tail = lanes(a.n, 8 * (V - 1));
  __m256 acc[MB][VB];
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r)
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) acc[r][v] = _mm256_setzero_ps();
  // The taps of every channel in one loop, with a handful of pointers
  // stepped along it: a 1 x 1 kernel's channels are one tap each, and a loop
  // per channel, its addresses worked out again for every tap, cost more
  // than the tap's twelve multiply-adds.
  const size_t taps = a.taps, plane = a.plane, steps = a.channels * taps, mask_step = 16 * a.vectors;
  const int64_t* const off = a.off;
  const float* w[MB];
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r) w[r] = a.w + (m0 + std::min(r, rows - 1)) * steps;
  const int32_t* const m_first = a.mask8 + v0 * 8;
  const int32_t* m = m_first;
  const float* xc = a.x + 8 * v0;
  for (size_t j = 0, k = 0; j < steps; ++j) {
    const float* xp = xc + off[k];
    __m256 wv[MB];
#pragma GCC unroll 8
    for (size_t r = 0; r < MB; ++r) wv[r] = _mm256_broadcast_ss(w[r] + j);
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      __m256 xv;
      if constexpr (Whole) {
        xv = Last && v + 1 == VB ? _mm256_maskload_ps(xp + 8 * v, tail) : _mm256_loadu_ps(xp + 8 * v);
      } else if constexpr (Inside) {
        xv = load_inside(m + 8 * v, xp + 8 * v);
      } else {
        xv = _mm256_maskload_ps(xp + 8 * v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 8 * v)));
      }
#pragma GCC unroll 8
      for (size_t r = 0; r < MB; ++r) acc[r][v] = _mm256_fmadd_ps(wv[r], xv, acc[r][v]);
    }
    if (++k == taps) {
      k = 0, m = m_first, xc += plane;
    } else {
      m += mask_step;
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r) {
    if (r >= rows) break;
    const size_t mo = m0 + r;
    float* o = a.out + mo * a.n + 8 * v0;
    const __m256 bias = a.bias != nullptr ? _mm256_set1_ps(a.bias[mo]) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      __m256 s = acc[r][v];
      if (a.bias != nullptr) s = _mm256_add_ps(s, bias);
      store(o + 8 * v, a.n, 8 * (v0 + v), clamp(s, a.relu));
    }
  }
}

template <size_t MB, size_t VB, bool Whole, bool Inside>
void run(const SmallArgs& a, size_t m0, size_t rows, size_t v0) {
  if (Whole && v0 + VB == (a.n + 7) / 8) {
    block<MB, VB, Whole, Inside, true>(a, m0, rows, v0);
  } else {
    block<MB, VB, Whole, Inside, false>(a, m0, rows, v0);
  }
}

// Registers v0 .. v0 + vb - 1 (vb <= 8) of one channel.
template <bool Whole, bool Inside>
void one_channel(const SmallArgs& a, size_t m, size_t v0, size_t vb) {
  switch (vb) {
    case 1: run<1, 1, Whole, Inside>(a, m, 1, v0); break;
    case 2: run<1, 2, Whole, Inside>(a, m, 1, v0); break;
    case 3: run<1, 3, Whole, Inside>(a, m, 1, v0); break;
    case 4: run<1, 4, Whole, Inside>(a, m, 1, v0); break;
    case 5: run<1, 5, Whole, Inside>(a, m, 1, v0); break;
    case 6: run<1, 6, Whole, Inside>(a, m, 1, v0); break;
    case 7: run<1, 7, Whole, Inside>(a, m, 1, v0); break;
    default: run<1, 8, Whole, Inside>(a, m, 1, v0); break;
  }
}

template <bool Whole, bool Inside>
void group(const SmallArgs& a) {
  const size_t V = (a.n + 7) / 8;
  for (size_t m0 = 0; m0 < a.rows;) {
    const size_t left = a.rows - m0;
    if (left == 1) {
      for (size_t v0 = 0; v0 < V; v0 += 8) one_channel<Whole, Inside>(a, m0, v0, std::min<size_t>(V - v0, 8));
      m0 += 1;
      continue;
    }
    const size_t rows = std::min<size_t>(left, 3);
    size_t v0 = 0;
    for (; v0 + 4 <= V; v0 += 4) run<3, 4, Whole, Inside>(a, m0, rows, v0);
    switch (V - v0) {
      case 1: run<3, 1, Whole, Inside>(a, m0, rows, v0); break;
      case 2: run<3, 2, Whole, Inside>(a, m0, rows, v0); break;
      case 3: run<3, 3, Whole, Inside>(a, m0, rows, v0); break;
      default: break;
    }
    m0 += 3;
  }
}

// G single-channel groups side by side (g0 .. g0 + G - 1 of a depthwise
// convolution without a channel multiplier), registers v0 .. v0 + VB - 1 of
// each: one mask load serves G input registers. Sixteen registers hold
// G x VB sums, G weights, the mask and the input being added.
template <size_t VB, size_t G>
void depthwise_block(const SmallArgs& a, size_t g0, size_t v0) {
  __m256 acc[G][VB];
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) acc[g][v] = _mm256_setzero_ps();
  // A handful of pointers the taps step along, one a group: the chains are
  // short, and address arithmetic the loop recomputes per tap (or reloads,
  // spilled) costs as much as them.
  const float* x[G];
  const float* w[G];
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g) x[g] = a.x + (g0 + g) * a.plane + 8 * v0, w[g] = a.w + (g0 + g) * a.taps;
  const int32_t* m = a.mask8 + v0 * 8;
  const int64_t* const off = a.off;
  const size_t taps = a.taps, mask_step = 16 * a.vectors;
  for (size_t k = 0; k < taps; ++k, m += mask_step) {
    const int64_t o = off[k];
    __m256 wv[G];
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) wv[g] = _mm256_broadcast_ss(w[g] + k);
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      const __m256i mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 8 * v));
#pragma GCC unroll 8
      for (size_t g = 0; g < G; ++g)
        acc[g][v] = _mm256_fmadd_ps(wv[g], _mm256_maskload_ps(x[g] + o + 8 * v, mv), acc[g][v]);
    }
  }
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g) {
    float* o = a.out + (g0 + g) * a.n + 8 * v0;
    const __m256 bias = a.bias != nullptr ? _mm256_set1_ps(a.bias[g0 + g]) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      __m256 s = acc[g][v];
      if (a.bias != nullptr) s = _mm256_add_ps(s, bias);
      store(o + 8 * v, a.n, 8 * (v0 + v), clamp(s, a.relu));
    }
  }
}

// Every register of groups g0 .. g0 + G - 1, kDepthwiseVB at a time.
constexpr size_t kDepthwiseVB = 3;

template <size_t G>
void depthwise_groups(const SmallArgs& a, size_t g0) {
  const size_t V = (a.n + 7) / 8;
  size_t v0 = 0;
  for (; v0 + kDepthwiseVB <= V; v0 += kDepthwiseVB) depthwise_block<kDepthwiseVB, G>(a, g0, v0);
  switch (V - v0) {
    case 1: depthwise_block<1, G>(a, g0, v0); break;
    case 2: depthwise_block<2, G>(a, g0, v0); break;
    default: break;
  }
}

}  // namespace

void small_split(const float* x, const int32_t* from, size_t n, float* out) {
  for (size_t i = 0; i < n; i += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    const __m256 inside = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, _mm256_set1_epi32(-1)));
    _mm256_storeu_ps(out + i, _mm256_mask_i32gather_ps(_mm256_setzero_ps(), x, idx, inside, 4));
  }
}

void small_group(const SmallArgs& a) {
  if (a.whole) {
    group<true, false>(a);
  } else if (a.inside_from == 0 && a.inside_to >= a.channels) {
    group<false, true>(a);
  } else {
    group<false, false>(a);
  }
}

void small_depthwise(const SmallArgs& a, size_t groups) {
  constexpr size_t G = 3;
  size_t g = 0;
  for (; g + G <= groups; g += G) depthwise_groups<G>(a, g);
  for (; g < groups; ++g) depthwise_groups<1>(a, g);
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx2
