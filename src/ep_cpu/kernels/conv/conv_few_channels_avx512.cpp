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
  const bool stream = t.stream;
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
  // The clamp is picked once a tile, and a missing bias adds -0, which
  // leaves every sum's bits as they are. Both tested at every register, as
  // the compiler kept them, the stem's 7 x 7 3 -> 64 call went from 1207 to
  // 1171 us so (fastest calls; its tiles alone from 1176 to 1121; one Zen 5
  // core, the two alternated in one process).
  const auto store = [&](auto kind) __attribute__((always_inline)) {
    constexpr Clamp K = decltype(kind)::value;
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      float* o = out + r * ldo;
      const __m512 b = _mm512_set1_ps(bias != nullptr ? bias[r] : -0.0f);
#pragma GCC unroll 7
      for (size_t v = 0; v < V; ++v) {
        const __m512 s = clamp(_mm512_add_ps(acc[r][v], b), K);
        if (Full && stream) {
          _mm512_stream_ps(o + 16 * v, s);
        } else if (Full) {
          _mm512_storeu_ps(o + 16 * v, s);
        } else {
          _mm512_mask_storeu_ps(o + 16 * v, cols[v], s);
        }
      }
    }
  };
  with_clamp(relu, store);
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

RowTileBody row_tile_body(size_t rows, size_t cols) {
  const size_t v = (cols + 15) / 16;
  return (cols == 16 * v ? kFullBodies : kPartBodies)[rows - 1][v - 1];
}

}  // namespace tarnel_ep_cpu::kernels::conv::avx512
