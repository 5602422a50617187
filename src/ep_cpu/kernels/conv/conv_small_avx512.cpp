// The small route on 16-lane registers: a block sums MB output channels by
// VB registers of their planes, each input register loaded once for the MB
// channels that read it. Wide loads, not the multiply-adds, bound these
// blocks (on Zen 5, unaligned ones cost half as much again as aligned), so
// a block of channels takes four registers at a time with up to six
// channels, a block of one channel (depthwise) its whole plane for as many
// chains in flight as it can. Compiled with AVX-512; entered only after the
// run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ep_cpu/kernels/conv/conv_small_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

// The register at p with the lanes outside m zeroed, where every lane of it
// may be read: a plain load and a zeroing move. One masked load does the
// same, at twice the cost when it crosses a cache line (most of a tap's
// registers do), so the compiler is kept from folding the two into one.
inline __m512 load_inside(__mmask16 m, const float* p) {
  __m512 v = _mm512_loadu_ps(p);
  __asm__("" : "+v"(v));
  return _mm512_maskz_mov_ps(m, v);
}

// The mask at p loaded straight into a mask register: through a general
// register, as the compiler otherwise does, it takes a slot of the port the
// multiply-adds use.
inline __mmask16 mask_at(const uint16_t* p) {
  __mmask16 k;
  __asm__("kmovw %1, %0" : "=k"(k) : "m"(*p));
  return k;
}

// Output channels m0 .. m0 + rows - 1 (rows <= MB; the rows past them repeat
// the last one's sums and are not stored), registers v0 .. v0 + VB - 1 of V.
// `Whole`: every tap reads whole registers but the plane's last, whose lanes
// past n it leaves out (a 1 x 1 kernel without pads), so no mask is loaded;
// `Last`: register v0 + VB - 1 is that last one. `Inside`: every register read
// lies in readable memory (SmallArgs::inside_from).
template <size_t MB, size_t VB, bool Whole, bool Inside, bool Last>
void block(const SmallArgs& a, size_t m0, size_t rows, size_t v0) {
  const size_t V = a.vectors;
  const __mmask16 tail = lanes(a.n, 16 * (V - 1));
  __m512 acc[MB][VB];
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r)
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) acc[r][v] = _mm512_setzero_ps();
  // The taps of every channel in one loop, with a handful of pointers
  // stepped along it, as the 8-lane body does: a 1 x 1 kernel's channels are
  // one tap each, and a loop per channel costs each its setup again.
  const size_t taps = a.taps, plane = a.plane, steps = a.channels * taps;
  const int64_t* const off = a.off;
  const float* w[MB];
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r) w[r] = a.w + (m0 + std::min(r, rows - 1)) * steps;
  const uint16_t* const m_first = a.mask + v0;
  const uint16_t* m = m_first;
  const float* xc = a.x + 16 * v0;
  for (size_t j = 0, k = 0; j < steps; ++j) {
    const float* xp = xc + off[k];
    __m512 wv[MB];
#pragma GCC unroll 8
    for (size_t r = 0; r < MB; ++r) wv[r] = _mm512_set1_ps(w[r][j]);
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      __m512 xv;
      if constexpr (Whole) {
        xv = Last && v + 1 == VB ? _mm512_maskz_loadu_ps(tail, xp + 16 * v) : _mm512_loadu_ps(xp + 16 * v);
      } else if constexpr (Inside) {
        xv = load_inside(mask_at(m + v), xp + 16 * v);
      } else {
        xv = _mm512_maskz_loadu_ps(m[v], xp + 16 * v);
      }
#pragma GCC unroll 8
      for (size_t r = 0; r < MB; ++r) acc[r][v] = _mm512_fmadd_ps(wv[r], xv, acc[r][v]);
    }
    if (++k == taps) {
      k = 0, m = m_first, xc += plane;
    } else {
      m += V;
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < MB; ++r) {
    if (r >= rows) break;
    const size_t mo = m0 + r;
    float* o = a.out + mo * a.n + 16 * v0;
    const __m512 bias = a.bias != nullptr ? _mm512_set1_ps(a.bias[mo]) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (size_t v = 0; v < VB; ++v) {
      __m512 s = acc[r][v];
      if (a.bias != nullptr) s = _mm512_add_ps(s, bias);
      _mm512_mask_storeu_ps(o + 16 * v, lanes(a.n, 16 * (v0 + v)), clamp(s, a.relu));
    }
  }
}

template <size_t MB, size_t VB, bool Whole, bool Inside>
void block(const SmallArgs& a, size_t m0, size_t rows, size_t v0) {
  if (Whole && v0 + VB == a.vectors) {
    block<MB, VB, Whole, Inside, true>(a, m0, rows, v0);
  } else {
    block<MB, VB, Whole, Inside, false>(a, m0, rows, v0);
  }
}

// One channel's whole plane (VB = V), or blocks of four registers (the last
// of VB = V % 4) by six channels, four or one.
template <size_t VB, bool Whole, bool Inside>
void channels(const SmallArgs& a, size_t v0) {
  for (size_t m0 = 0; m0 < a.rows;) {
    const size_t left = a.rows - m0;
    if (left == 1) {
      block<1, VB, Whole, Inside>(a, m0, 1, v0);
      m0 += 1;
    } else if (left <= 4 || left == 8) {
      block<4, VB, Whole, Inside>(a, m0, std::min<size_t>(left, 4), v0);
      m0 += 4;
    } else {
      block<6, VB, Whole, Inside>(a, m0, std::min<size_t>(left, 6), v0);
      m0 += 6;
    }
  }
}

template <size_t V, bool Whole, bool Inside>
void group(const SmallArgs& a) {
  if (a.rows == 1) {
    block<1, V, Whole, Inside>(a, 0, 1, 0);
    return;
  }
  size_t v0 = 0;
  for (; v0 + 4 <= V; v0 += 4) channels<4, Whole, Inside>(a, v0);
  if constexpr (V % 4 != 0) channels<V % 4, Whole, Inside>(a, v0);
}

template <size_t V>
void group(const SmallArgs& a) {
  if (a.whole) {
    group<V, true, false>(a);
  } else if (a.inside_from == 0 && a.inside_to >= a.channels) {
    group<V, false, true>(a);
  } else {
    group<V, false, false>(a);
  }
}

// G single-channel groups side by side (g0 .. g0 + G - 1 of a depthwise
// convolution without a channel multiplier), each a block<1, V, false> of
// its own: one mask load serves G input registers, and G times as many
// chains are in flight as one plane's registers give.
template <size_t V, size_t G, bool Inside>
void depthwise_block(const SmallArgs& a, size_t g0) {
  __m512 acc[G][V];
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) acc[g][v] = _mm512_setzero_ps();
  // A pointer a group and one stepped along the masks and weights: the
  // addresses worked out again for every tap took more registers than there
  // are, and the spills cost as much as the tap's loads.
  const size_t taps = a.taps;
  const int64_t* const off = a.off;
  const float* x[G];
  const float* w[G];
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g) x[g] = a.x + (g0 + g) * a.plane, w[g] = a.w + (g0 + g) * taps;
  const uint16_t* m = a.mask;
  for (size_t k = 0; k < taps; ++k, m += V) {
    const int64_t o = off[k];
    __m512 wv[G];
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) wv[g] = _mm512_set1_ps(w[g][k]);
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) {
      const __mmask16 mv = _load_mask16(const_cast<__mmask16*>(reinterpret_cast<const __mmask16*>(m + v)));
#pragma GCC unroll 8
      for (size_t g = 0; g < G; ++g) {
        const float* xg = x[g] + o + 16 * v;
        const __m512 xv = Inside ? load_inside(mv, xg) : _mm512_maskz_loadu_ps(mv, xg);
        acc[g][v] = _mm512_fmadd_ps(wv[g], xv, acc[g][v]);
      }
    }
  }
#pragma GCC unroll 8
  for (size_t g = 0; g < G; ++g) {
    float* o = a.out + (g0 + g) * a.n;
    const __m512 bias = a.bias != nullptr ? _mm512_set1_ps(a.bias[g0 + g]) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) {
      __m512 s = acc[g][v];
      if (a.bias != nullptr) s = _mm512_add_ps(s, bias);
      _mm512_mask_storeu_ps(o + 16 * v, lanes(a.n, 16 * v), clamp(s, a.relu));
    }
  }
}

template <size_t V, size_t G>
void depthwise_block(const SmallArgs& a, size_t g0) {
  if (g0 >= a.inside_from && g0 + G <= a.inside_to) {
    depthwise_block<V, G, true>(a, g0);
  } else {
    depthwise_block<V, G, false>(a, g0);
  }
}

template <size_t V>
void depthwise(const SmallArgs& a, size_t groups) {
  // Two groups fill 2V accumulators; past four registers a plane that
  // would leave too few registers for the inputs and weights.
  constexpr size_t G = V <= 4 ? 3 : 2;
  size_t g = 0;
  for (; g + G <= groups; g += G) depthwise_block<V, G>(a, g);
  for (; g < groups; ++g) depthwise_block<V, 1>(a, g);
}

template <size_t... I>
constexpr auto depthwise_bodies(std::index_sequence<I...>) {
  return std::array<void (*)(const SmallArgs&, size_t), sizeof...(I)>{&depthwise<I + 1>...};
}

constexpr auto kDepthwise = depthwise_bodies(std::make_index_sequence<8>());

template <size_t... I>
constexpr auto groups(std::index_sequence<I...>) {
  return std::array<void (*)(const SmallArgs&), sizeof...(I)>{&group<I + 1>...};
}

constexpr auto kGroups = groups(std::make_index_sequence<8>());

}  // namespace

void small_group(const SmallArgs& a) {
  if (a.vectors >= 1 && a.vectors <= kGroups.size()) kGroups[a.vectors - 1](a);
}

void small_split(const float* x, const int32_t* from, size_t n, float* out) {
  for (size_t i = 0; i < n; i += 16) {
    const __m512i idx = _mm512_loadu_si512(from + i);
    const __mmask16 inside = _mm512_cmpge_epi32_mask(idx, _mm512_setzero_si512());
    _mm512_storeu_ps(out + i, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), inside, idx, x, 4));
  }
}

void small_depthwise(const SmallArgs& a, size_t groups) {
  if (a.vectors >= 1 && a.vectors <= kDepthwise.size()) kDepthwise[a.vectors - 1](a, groups);
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
