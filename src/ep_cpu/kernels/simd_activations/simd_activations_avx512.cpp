// AVX-512 bodies of the activation library (see simd_activations_avx512.h).
// Compiled with -ffp-contract=off: every multiply and add below is meant as a
// separate rounding unless written as an fma. g++ 12's AVX-512 headers start
// several intrinsics from an uninitialised "undefined" vector and warn about
// their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ep_cpu/kernels/simd_activations/simd_activations_avx512.h"

#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/simd_activations/vector_math_avx512.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx512 {
namespace {

// Whole blocks, four at a time to overlap the cores' dependency chains, then
// one masked block whose off lanes load as 0.0 without touching memory.
template <class F>
[[gnu::always_inline]] inline void map_lanes(const float* in, size_t n, float* out, F f) {
  const size_t full = n & ~size_t{15};
  size_t i = 0;
  for (; i + 64 <= full; i += 64) {
    const __m512 r0 = f(_mm512_loadu_ps(in + i));
    const __m512 r1 = f(_mm512_loadu_ps(in + i + 16));
    const __m512 r2 = f(_mm512_loadu_ps(in + i + 32));
    const __m512 r3 = f(_mm512_loadu_ps(in + i + 48));
    _mm512_storeu_ps(out + i, r0);
    _mm512_storeu_ps(out + i + 16, r1);
    _mm512_storeu_ps(out + i + 32, r2);
    _mm512_storeu_ps(out + i + 48, r3);
  }
  for (; i < full; i += 16) _mm512_storeu_ps(out + i, f(_mm512_loadu_ps(in + i)));
  const size_t r = n - full;
  if (r != 0) {
    const __mmask16 m = static_cast<__mmask16>((1u << r) - 1);
    _mm512_mask_storeu_ps(out + full, m, f(_mm512_maskz_loadu_ps(m, in + full)));
  }
}

}  // namespace

void sigmoid_avx512(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m512 x) { return logistic_lanes(x); });
}

void tanh_avx512(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m512 x) { return tanh_lanes(x); });
}

namespace {

// erf_lanes over in[0, len) with the large branch run only on the lanes that
// take it: a first pass runs the small branch and packs the large lanes' |t|
// away, a second runs the large branch on the packed values, a third merges
// them back by mask. Every lane takes the same steps as in erf_lanes, so the
// bits are the same.
template <size_t kBlock>
void erf_packed(const float* in, size_t len, float* out) {
  alignas(64) float packed[kBlock + 16];
  __mmask16 masks[kBlock / 16];
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
  const size_t vectors = (len + 15) / 16;
  size_t count = 0;
  for (size_t v = 0; v < vectors; ++v) {
    const size_t i = v * 16;
    // Lanes past the end load as 0.0, which takes the small branch.
    const __mmask16 live = len - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (len - i)) - 1);
    const __m512 t = _mm512_maskz_loadu_ps(live, in + i);
    const __m512 a = erf_abs_lanes(t);
    const __mmask16 big = erf_big_lanes(a);
    __m512 r = _mm512_and_ps(t, sign);
    if (big != 0xFFFF) r = _mm512_or_ps(r, _mm512_maskz_mov_ps(static_cast<__mmask16>(~big), erf_small_lanes(a)));
    _mm512_mask_storeu_ps(out + i, live, r);
    _mm512_storeu_ps(packed + count, _mm512_maskz_compress_ps(big, a));
    masks[v] = big;
    count += static_cast<size_t>(__builtin_popcount(big));
  }
  if (count == 0) return;
  // The spare lanes of the last packed vector hold 0.0, not stale values.
  _mm512_storeu_ps(packed + count, _mm512_setzero_ps());
  for (size_t j = 0; j < count; j += 16) _mm512_store_ps(packed + j, erf_large_lanes(_mm512_load_ps(packed + j)));
  size_t taken = 0;
  for (size_t v = 0; v < vectors; ++v) {
    const __mmask16 big = masks[v];
    if (big == 0) continue;
    float* o = out + v * 16;
    const __m512 large = _mm512_maskz_expand_ps(big, _mm512_loadu_ps(packed + taken));
    _mm512_mask_storeu_ps(o, big, _mm512_or_ps(_mm512_maskz_loadu_ps(big, o), large));
    taken += static_cast<size_t>(__builtin_popcount(big));
  }
}

}  // namespace

// In a GELU's inputs about one value in five takes erf's large branch, yet
// nearly every vector holds one, so the vector form pays both branches on all
// sixteen lanes; packing the large lanes pays the large branch only where it
// is taken, at the cost of a pass to pack and one to merge. That wins while
// large lanes are few and loses once most are large (measured on 65,536
// values, one thread: about 1.3x on a GELU's erf inputs, 0.6x on values
// uniform on [-8, 8]), so each block of 1,024 takes the form a sample of its
// first 64 values favours. Either gives the same bits.
void erf_avx512(const float* input, size_t n, float* output) {
  constexpr size_t kBlock = 1024;
  constexpr size_t kSample = 64;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t len = n - start < kBlock ? n - start : kBlock;
    const float* in = input + start;
    float* out = output + start;
    const size_t sample = len < kSample ? len : kSample;
    size_t big = 0;
    for (size_t i = 0; i < sample; i += 16) {
      const __mmask16 live = sample - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (sample - i)) - 1);
      big += static_cast<size_t>(__builtin_popcount(erf_big_lanes(erf_abs_lanes(_mm512_maskz_loadu_ps(live, in + i)))));
    }
    if (big * 2 <= sample) {
      erf_packed<kBlock>(in, len, out);
    } else {
      map_lanes(in, len, out, [](__m512 x) { return erf_lanes(x); });
    }
  }
}

// One pass over each block of 1,024 reads x, divides, runs erf's small
// branch and packs the large lanes as erf_packed does; the packed large
// branch follows, then a last pass merges them and applies the three steps
// after erf, so x and the erf values are read from L1 and the output is
// written once. A block runs its large branch packed unless most of the
// block before it took it (then every vector computes erf_lanes whole, as
// erf_avx512 does for such blocks); the bits are the same either way.
//
// Inside a model the input arrives from the caches of the layer before and
// the output lines are cold: each pass ties up the core long enough for the
// hardware prefetcher to fall behind, so the pass over a block asks for the
// input two blocks ahead and the output lines one block ahead. BERT's
// [128, 3072] at one thread: with both arrays evicted past L3 226-234 us ->
// 128-147 us, in L2/L3 156-171 -> 140-146 us, in the BERT block 321-336 ->
// 150-180 us (the host's Gelu 201-226 us).
void erf_gelu_chain_avx512(const float* input, size_t n, float* output, float divisor, float add, float scale) {
  constexpr size_t kBlock = 1024;
  alignas(64) float e[kBlock];
  alignas(64) float packed[kBlock + 16];
  __mmask16 masks[kBlock / 16];
  const __m512 d = _mm512_set1_ps(divisor);
  const __m512 a = _mm512_set1_ps(add);
  const __m512 s = _mm512_set1_ps(scale);
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
  // An integer sum: the address may lie past the arrays, which a prefetch
  // may name but a pointer may not.
  const auto prefetch = [](const float* p, size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + ahead * sizeof(float)), _MM_HINT_T0);
  };
  bool pack = true;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t len = n - start < kBlock ? n - start : kBlock;
    const float* x = input + start;
    float* out = output + start;
    const size_t vectors = (len + 15) / 16;
    size_t count = 0;
    if (!pack) {
      for (size_t v = 0; v < vectors; ++v) {
        const size_t i = v * 16;
        prefetch(x + i, 2 * kBlock);
        prefetch(out + i, kBlock);
        const __mmask16 live = len - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (len - i)) - 1);
        const __m512 xv = _mm512_maskz_loadu_ps(live, x + i);
        const __m512 t = _mm512_div_ps(xv, d);
        count += static_cast<size_t>(__builtin_popcount(erf_big_lanes(erf_abs_lanes(t))));
        _mm512_mask_storeu_ps(out + i, live, _mm512_mul_ps(_mm512_mul_ps(xv, _mm512_add_ps(erf_lanes(t), a)), s));
      }
      pack = count * 2 <= len;
      continue;
    }
    for (size_t v = 0; v < vectors; ++v) {
      const size_t i = v * 16;
      prefetch(x + i, 2 * kBlock);
      prefetch(out + i, kBlock);
      // Lanes past the end load as 0.0, which takes the small branch.
      const __mmask16 live = len - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (len - i)) - 1);
      const __m512 t = _mm512_div_ps(_mm512_maskz_loadu_ps(live, x + i), d);
      const __m512 abs = erf_abs_lanes(t);
      const __mmask16 big = erf_big_lanes(abs);
      __m512 r = _mm512_and_ps(t, sign);
      if (big != 0xFFFF) r = _mm512_or_ps(r, _mm512_maskz_mov_ps(static_cast<__mmask16>(~big), erf_small_lanes(abs)));
      _mm512_store_ps(e + i, r);
      _mm512_storeu_ps(packed + count, _mm512_maskz_compress_ps(big, abs));
      masks[v] = big;
      count += static_cast<size_t>(__builtin_popcount(big));
    }
    if (count != 0) {
      // The spare lanes of the last packed vector hold 0.0, not stale values.
      _mm512_storeu_ps(packed + count, _mm512_setzero_ps());
      for (size_t j = 0; j < count; j += 16) _mm512_store_ps(packed + j, erf_large_lanes(_mm512_load_ps(packed + j)));
    }
    size_t taken = 0;
    for (size_t v = 0; v < vectors; ++v) {
      const size_t i = v * 16;
      const __mmask16 live = len - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (len - i)) - 1);
      __m512 er = _mm512_load_ps(e + i);
      const __mmask16 big = masks[v];
      if (big != 0) {
        er = _mm512_or_ps(er, _mm512_maskz_expand_ps(big, _mm512_loadu_ps(packed + taken)));
        taken += static_cast<size_t>(__builtin_popcount(big));
      }
      const __m512 xv = _mm512_maskz_loadu_ps(live, x + i);
      _mm512_mask_storeu_ps(out + i, live, _mm512_mul_ps(_mm512_mul_ps(xv, _mm512_add_ps(er, a)), s));
    }
    pack = count * 2 <= len;
  }
}

void core_avx512(avx2::Core core, const float* input, size_t n, float* output) {
  switch (core) {
    case avx2::Core::Tanh: return map_lanes(input, n, output, [](__m512 x) { return tanh_lanes(x); });
    case avx2::Core::Erf: return map_lanes(input, n, output, [](__m512 x) { return erf_lanes(x); });
    case avx2::Core::ErfExp: return map_lanes(input, n, output, [](__m512 x) { return erf_exp_lanes(x); });
    default: fault_unserved_core();
  }
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx512
