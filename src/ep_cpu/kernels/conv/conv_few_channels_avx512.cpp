// The few-channel row tile on 16-lane registers: R channels by up to V
// registers of one output row, R V sums held in registers for the whole
// chain, so each tap costs V input loads and R broadcasts for R V fused
// multiply-adds, and the sums go straight to their output row. Compiled with
// AVX-512; entered only after the run-time feature test.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "ep_cpu/kernels/conv/conv_few_channels_isa.h"
#include "ep_cpu/kernels/conv/conv_store_avx512.h"

namespace tarnel_ep_cpu::kernels::conv::avx512 {

namespace {

// R is the rows stored, up to the block's: the rows of a last block past M
// are not summed at all. A full row (16 V columns) loads whole registers: a
// masked load also takes a slot of the multiply-adds' ports, and the stem's
// rows are full.
template <size_t R, size_t V, bool Full>
void row_body(const RowTileArgs& t) {
  static_assert(R <= few_channel_block(V));
  // The stores go through float pointers, which could alias `t`: fields
  // read after one would be loaded again for every register.
  const float* a = t.a;
  const float* const x = t.x;
  const int64_t* const off = t.off;
  const size_t taps = t.taps, block = t.block, ldo = t.ldo;
  const float* const bias = t.bias;
  const Clamp relu = t.relu;
  float* const out = t.out;
  __mmask16 cols[V];
#pragma GCC unroll 7
  for (size_t v = 0; v < V; ++v) cols[v] = Full ? __mmask16(0xFFFF) : lanes(t.cols, 16 * v);
  __m512 acc[R][V];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  // One line of a later tile's outputs a tap: the rows of an output lie in
  // as many channel planes, more pages at once than the hardware's
  // prefetchers follow, so a tile's stores otherwise wait on each line.
  float* const next = t.next_out;
  const size_t lines = next != nullptr ? t.next_rows * t.next_vectors : 0, nv = t.next_vectors;
  const auto tap = [&](size_t k) __attribute__((always_inline)) {
    const float* p = x + off[k];
    __m512 xv[V];
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) xv[v] = Full ? _mm512_loadu_ps(p + 16 * v) : _mm512_maskz_loadu_ps(cols[v], p + 16 * v);
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m512 w = _mm512_set1_ps(a[r]);
#pragma GCC unroll 7
      for (size_t v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
    }
    a += block;
  };
  // The taps that ask for a line run apart from the rest: a test a tap, and
  // the arithmetic of the line's place, share the multiply-adds' ports.
  size_t k = 0;
  float* line = next;
  for (size_t line_v = 0; k < taps && k < lines; ++k) {
    asm volatile("prefetchw %0" : : "m"(line[16 * line_v]));
    if (++line_v == nv) line_v = 0, line += ldo;
    tap(k);
  }
  for (; k < taps; ++k) tap(k);
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
    float* o = out + r * ldo;
    const __m512 b = bias != nullptr ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
#pragma GCC unroll 7
    for (size_t v = 0; v < V; ++v) {
      __m512 s = acc[r][v];
      if (bias != nullptr) s = _mm512_add_ps(s, b);
      s = clamp(s, relu);
      if (Full) {
        _mm512_storeu_ps(o + 16 * v, s);
      } else {
        _mm512_mask_storeu_ps(o + 16 * v, cols[v], s);
      }
    }
  }
}

using Body = void (*)(const RowTileArgs&);

constexpr size_t kMaxVectors = kRowTileCols / 16;
constexpr size_t kMaxRows = few_channel_block(1);

// The body of R rows by V registers, where the registers hold it.
template <size_t R, size_t V, bool Full>
constexpr Body body_of() {
  if constexpr (R <= few_channel_block(V)) {
    return &row_body<R, V, Full>;
  } else {
    return nullptr;
  }
}

template <size_t R, bool Full, size_t... I>
constexpr std::array<Body, kMaxVectors> bodies_of_rows(std::index_sequence<I...>) {
  return {body_of<R, I + 1, Full>()...};
}

// By rows and registers of positions (indices R - 1, V - 1).
template <bool Full, size_t... I>
constexpr std::array<std::array<Body, kMaxVectors>, kMaxRows> bodies(std::index_sequence<I...>) {
  return {bodies_of_rows<I + 1, Full>(std::make_index_sequence<kMaxVectors>())...};
}

constexpr auto kPartBodies = bodies<false>(std::make_index_sequence<kMaxRows>());
constexpr auto kFullBodies = bodies<true>(std::make_index_sequence<kMaxRows>());

}  // namespace

// The registers whose input columns all lie inside the row take whole loads
// and stores in a loop of their own: with a mask worked out for every
// register and a test for the row's ends, the fill took six cycles a pair of
// input registers on one Zen 5 core, a seventh of a 3 -> 32 first layer's
// call and two fifths of the 640 x 640 3 -> 8 one's. That one went 11% faster
// with this loop and only the rows each row phase's taps read (one core,
// eight pairs alternated in one process), 3 -> 32 at 224 x 224 2.6%.
void fill_phase_rows(const PhaseRowArgs& args) {
  const PhaseRowArgs f = args;
  using Index = std::ptrdiff_t;
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512 zero = _mm512_setzero_ps();
  const Index W = Index(f.W), left = Index(f.pad_left), step = Index(16 * f.sw);
  const size_t regs = f.wq / 16;
  // Registers [k0, k1) read input columns [k step - left, (k + 1) step - left)
  // inside [0, W).
  const size_t k0 = std::min<size_t>(regs, size_t((left + step - 1) / step));
  const size_t k1 = std::max(k0, std::min<size_t>(regs, size_t((W + left) / step)));
  // Input columns [lo, hi) of the register at column `col` that lie in the row.
  const auto in_bits = [&](size_t k) {
    const Index col = Index(k) * step - left;
    const Index lo = std::clamp<Index>(-col, 0, step), hi = std::clamp<Index>(W - col, lo, step);
    const uint64_t upto = hi >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << hi) - 1;
    return static_cast<uint32_t>(upto & ~((uint64_t{1} << lo) - 1));
  };
  const auto edge = [&](const float* in, float* row, size_t k) {
    const uint32_t bits = in_bits(k);
    if (f.sw == 1) {
      _mm512_storeu_ps(row + 16 * k, _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits), in + 16 * k));
      return;
    }
    const __m512 lo = _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits), in + 32 * k);
    const __m512 hi = _mm512_maskz_loadu_ps(static_cast<__mmask16>(bits >> 16), in + 32 * k + 16);
    _mm512_storeu_ps(row + 16 * k, _mm512_permutex2var_ps(lo, even, hi));
    _mm512_storeu_ps(row + f.plane + 16 * k, _mm512_permutex2var_ps(lo, odd, hi));
  };
  for (size_t c = 0; c < f.channels; ++c) {
    const float* plane = f.src + c * f.src_channel;
    float* planes = f.dst + c * f.dst_channel;
    for (size_t a = 0; a < f.sh; ++a) {
      float* out = planes + a * f.sw * f.plane;
      const size_t rows = std::min(f.limit, f.band + f.reach[a]);
      for (size_t i = 0; i < rows; ++i) {
        const Index ih = Index(i * f.sh + a) - Index(f.pad_top);
        float* row = out + i * f.wq;
        if (ih < 0 || ih >= Index(f.H)) {
          for (size_t b = 0; b < f.sw; ++b)
            for (size_t j = 0; j < f.wq; j += 16) _mm512_storeu_ps(row + b * f.plane + j, zero);
          continue;
        }
        const float* in = plane + ih * W - left;
        for (size_t k = 0; k < k0; ++k) edge(in, row, k);
        if (f.sw == 1) {
          for (size_t k = k0; k < k1; ++k) _mm512_storeu_ps(row + 16 * k, _mm512_loadu_ps(in + 16 * k));
        } else {
          float* odd_row = row + f.plane;
          for (size_t k = k0; k < k1; ++k) {
            const __m512 lo = _mm512_loadu_ps(in + 32 * k), hi = _mm512_loadu_ps(in + 32 * k + 16);
            _mm512_storeu_ps(row + 16 * k, _mm512_permutex2var_ps(lo, even, hi));
            _mm512_storeu_ps(odd_row + 16 * k, _mm512_permutex2var_ps(lo, odd, hi));
          }
        }
        for (size_t k = k1; k < regs; ++k) edge(in, row, k);
      }
    }
  }
}

RowTileBody row_tile_body(size_t rows, size_t cols) {
  const size_t v = (cols + 15) / 16;
  return (cols == 16 * v ? kFullBodies : kPartBodies)[rows - 1][v - 1];
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
