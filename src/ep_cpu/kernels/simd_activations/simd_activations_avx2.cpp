// AVX2 + FMA bodies of the activation library (see simd_activations_avx2.h).
// Compiled with -ffp-contract=off: every multiply and add below is meant as a
// separate rounding unless written as an fma.
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"

#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/simd_activations/vector_math_avx2.h"

namespace tarnel_ep_cpu::kernels::simd_activations::avx2 {
namespace {

// The 8 words from index 7 - r set exactly the first r lanes (1 <= r <= 7).
alignas(64) constexpr uint32_t kMaskTable[15] = {
    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0,
    0,           0,           0,           0,           0,           0,           0};

// For r = 3 the load covers words 4 to 11 of the table: words 4, 5 and 6 are set and the other
// five are zero. An r above 7 would start before the table, so callers handle a full vector on
// their own.
[[gnu::always_inline]] inline __m256i tail_mask(size_t r) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 7 - r));
}

// Whole blocks, then one masked block: masked-off lanes load as 0.0 without
// touching memory and are not stored.
template <class F>
[[gnu::always_inline]] inline void map_lanes(const float* in, size_t n, float* out, F f) {
  // n rounded down to a multiple of 8. For n = 45 it is 40: one step of 32, one single block of 8,
  // then a masked block of 5.
  const size_t full = n & ~size_t{7};
  size_t i = 0;
  // Four independent blocks per step keep the cores' long dependency chains
  // overlapped.
  for (; i + 32 <= full; i += 32) {
    const __m256 r0 = f(_mm256_loadu_ps(in + i));
    const __m256 r1 = f(_mm256_loadu_ps(in + i + 8));
    const __m256 r2 = f(_mm256_loadu_ps(in + i + 16));
    const __m256 r3 = f(_mm256_loadu_ps(in + i + 24));
    _mm256_storeu_ps(out + i, r0);
    _mm256_storeu_ps(out + i + 8, r1);
    _mm256_storeu_ps(out + i + 16, r2);
    _mm256_storeu_ps(out + i + 24, r3);
  }
  for (; i < full; i += 8) _mm256_storeu_ps(out + i, f(_mm256_loadu_ps(in + i)));
  const size_t r = n - full;
  if (r != 0) {
    const __m256i m = tail_mask(r);
    _mm256_maskstore_ps(out + full, m, f(_mm256_maskload_ps(in + full, m)));
  }
}

// Rows of b elements, element j of each row combined with bias[j].
template <class F>
[[gnu::always_inline]] inline void map_rows_with_bias(const float* in, size_t n_in, const float* bias, size_t b,
                                                      float* out, size_t n_out, F f) {
  // Tested before the loop because start += b would never advance. The fault is therefore raised
  // for an empty input too.
  if (b == 0) fault_zero_row_length();
  const size_t n = n_in < n_out ? n_in : n_out;
  for (size_t start = 0; start < n; start += b) {
    // The last row may be shorter than b; it still starts at bias[0].
    const size_t len = n - start < b ? n - start : b;
    const float* src = in + start;
    float* dst = out + start;
    const size_t full = len & ~size_t{7};
    for (size_t j = 0; j < full; j += 8) {
      _mm256_storeu_ps(dst + j, f(_mm256_add_ps(_mm256_loadu_ps(src + j), _mm256_loadu_ps(bias + j))));
    }
    const size_t r = len - full;
    if (r != 0) {
      // One mask serves the input, the bias and the store, so neither array is read past the row's
      // end.
      const __m256i m = tail_mask(r);
      __m256 v = _mm256_add_ps(_mm256_maskload_ps(src + full, m), _mm256_maskload_ps(bias + full, m));
      _mm256_maskstore_ps(dst + full, m, f(v));
    }
  }
}

[[gnu::always_inline]] inline __m256 splat(float v) { return _mm256_set1_ps(v); }

// +0 wherever x is -infinity: the GELU forms would give NaN (-inf * 0) there.
[[gnu::always_inline]] inline __m256 zero_at_neg_inf(__m256 x, __m256 result) {
  // The test is on x, not on the result, and an ordered compare is false for NaN, so a NaN input
  // keeps its NaN result.
  return _mm256_andnot_ps(_mm256_cmp_ps(x, splat_bits(0xFF800000), _CMP_EQ_OQ), result);
}

// All steps round on their own, with no fma, unlike tanh_gelu_lanes.
[[gnu::always_inline]] inline __m256 erf_gelu_lanes(__m256 x) {
  __m256 e = erf_lanes(_mm256_mul_ps(x, splat_bits(0x3F3504F3)));
  __m256 r = _mm256_mul_ps(_mm256_mul_ps(x, splat_bits(0x3F000000)), _mm256_add_ps(splat_bits(0x3F800000), e));
  return zero_at_neg_inf(x, r);
}

[[gnu::always_inline]] inline __m256 tanh_gelu_lanes(__m256 x) {
  __m256 u = _mm256_mul_ps(_mm256_mul_ps(x, x), splat_bits(0x3D372713));
  // u holds c * x * x at this point, so u * x + x forms x + c * x^3 with a single rounding for the
  // last product and sum.
  u = _mm256_fmadd_ps(u, x, x);
  __m256 t = tanh_lanes(_mm256_mul_ps(u, splat_bits(0x3F4C422A)));
  __m256 r = _mm256_mul_ps(_mm256_mul_ps(x, splat_bits(0x3F000000)), _mm256_add_ps(t, splat_bits(0x3F800000)));
  return zero_at_neg_inf(x, r);
}

// Lane permutations by 8-lane mask m: pack[m] moves the lanes set in m to
// the front in order, unpack[m] sends the k-th front lane to the k-th lane
// set in m (the other lanes' entries are never used).
struct LanePermutations {
  // The tables are laid out as _mm256_permutevar8x32_ps reads its indices: entry j names the
  // source lane of result lane j.
  uint32_t pack[256][8];
  uint32_t unpack[256][8];
};
// For m = 0b00100100, lanes 2 and 5 set, pack begins 2, 5 and the rest stay 0, while unpack is 0,
// 0, 0, 1, 1, 1, 2, 2: lane 2 takes front lane 0 and lane 5 takes front lane 1.
constexpr LanePermutations make_lane_permutations() {
  LanePermutations t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t k = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      // Stored before k grows, so a set lane gets its own rank, the number of set lanes below it.
      t.unpack[m][j] = k;
      if ((m >> j) & 1u) t.pack[m][k++] = j;
    }
  }
  return t;
}
// Built at compile time, 16 KiB in all.
alignas(32) constexpr LanePermutations kLanePermutations = make_lane_permutations();

[[gnu::always_inline]] inline __m256i permutation(const uint32_t (&row)[8]) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
}

// The 8-lane form of avx512::erf_packed (see there): the small branch and
// packing, the large branch on the packed values, the merge by mask.
template <size_t kBlock>
void erf_packed(const float* in, size_t len, float* out) {
  // The 8 spare floats are needed: full vectors are stored at packed + count, and count can reach
  // kBlock by the time the closing zeros are written.
  alignas(32) float packed[kBlock + 8];
  uint8_t masks[kBlock / 8];
  const __m256 sign = splat_bits(0x80000000);
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const size_t vectors = (len + 7) / 8;
  size_t count = 0;
  for (size_t v = 0; v < vectors; ++v) {
    const size_t i = v * 8;
    // Lanes past the end load as 0.0, which takes the small branch.
    const __m256i live = len - i >= 8 ? _mm256_set1_epi32(-1) : tail_mask(len - i);
    const __m256 t = _mm256_maskload_ps(in + i, live);
    const __m256 a = erf_abs_lanes(t);
    const __m256 big_lanes = erf_big_lanes(a);
    const uint32_t big = static_cast<uint32_t>(_mm256_movemask_ps(big_lanes));
    // Large lanes hold only the sign of t for now; their magnitude is ORed in by the merge loop.
    __m256 r = _mm256_and_ps(t, sign);
    if (big != 0xFF) r = _mm256_or_ps(r, _mm256_andnot_ps(big_lanes, erf_small_lanes(a)));
    _mm256_maskstore_ps(out + i, live, r);
    // All 8 lanes are stored, but count advances only by the number of large ones, so the next
    // store overwrites the leftovers.
    _mm256_storeu_ps(packed + count, _mm256_permutevar8x32_ps(a, permutation(kLanePermutations.pack[big])));
    masks[v] = static_cast<uint8_t>(big);
    count += static_cast<size_t>(__builtin_popcount(big));
  }
  // With no large value the first pass has already written the finished result.
  if (count == 0) return;
  // The spare lanes of the last packed vector hold 0.0, not stale values.
  _mm256_storeu_ps(packed + count, _mm256_setzero_ps());
  // Works in place, rounding count up to whole vectors; the aligned load and store hold because j
  // moves in steps of 8 from an aligned start.
  for (size_t j = 0; j < count; j += 8) _mm256_store_ps(packed + j, erf_large_lanes(_mm256_load_ps(packed + j)));
  // The merge must visit the vectors in the order they were packed: taken retraces the steps of
  // count, and each vector's large values begin there.
  size_t taken = 0;
  for (size_t v = 0; v < vectors; ++v) {
    const uint32_t big = masks[v];
    if (big == 0) continue;
    float* o = out + v * 8;
    // Turns the bit mask into a lane mask. For big = 0b101 the AND leaves 1, 0, 4 in the first
    // three lanes, and comparing with 1, 2, 4 sets lanes 0 and 2. Lanes past the end were loaded
    // as 0.0 and never count as large, so the masked store below stays inside the block.
    const __m256i m = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(big)), lane_bit), lane_bit);
    const __m256 large =
        _mm256_permutevar8x32_ps(_mm256_loadu_ps(packed + taken), permutation(kLanePermutations.unpack[big]));
    // Loads back the sign stored by the first pass and ORs the magnitude under it; small lanes are
    // outside the mask and keep their results.
    _mm256_maskstore_ps(o, m, _mm256_or_ps(_mm256_maskload_ps(o, m), large));
    taken += static_cast<size_t>(__builtin_popcount(big));
  }
}

}  // namespace

void abs_avx2(const float* input, size_t n, float* output) {
  const __m256 mag = splat_bits(0x7FFFFFFF);
  map_lanes(input, n, output, [&](__m256 x) { return _mm256_and_ps(x, mag); });
}

void neg_avx2(const float* input, size_t n, float* output) {
  // Flipping the sign bit turns +0 into -0, which a subtraction from zero would not.
  const __m256 sign = splat_bits(0x80000000);
  map_lanes(input, n, output, [&](__m256 x) { return _mm256_xor_ps(x, sign); });
}

void ceil_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output,
            [](__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); });
}

void floor_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output,
            [](__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); });
}

// Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The mode is fixed in the
// instruction and does not follow the thread's rounding mode.
void round_ties_even_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output,
            [](__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); });
}

void sqrt_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return _mm256_sqrt_ps(x); });
}

void reciprocal_avx2(const float* input, size_t n, float* output) {
  const __m256 one = splat_bits(0x3F800000);
  // A full division, correctly rounded, and not the approximate reciprocal instruction.
  map_lanes(input, n, output, [&](__m256 x) { return _mm256_div_ps(one, x); });
}

void sign_avx2(const float* input, size_t n, float* output) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = splat_bits(0x3F800000);
  const __m256 minus_one = splat_bits(0xBF800000);
  map_lanes(input, n, output, [&](__m256 x) {
    // At most one of the two compares holds in a lane, so the OR never mixes the two values. Both
    // fail for zero, so -0 gives +0.
    __m256 r = _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ), one),
                            _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), minus_one));
    // Both compares also fail for NaN, which would give 0; the blend puts the NaN input back.
    return _mm256_blendv_ps(r, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  });
}

void exp_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return exp_lanes(x); });
}

void log_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return log_lanes(x); });
}

void tanh_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return tanh_lanes(x); });
}

// As avx512::erf_avx512: blocks of 1,024 with at most a quarter of large
// values among their first 64 pack their large lanes, the rest run a vector
// at a time; the same bits either way. The permutations cost more here than
// compress and expand do there, so the packing gives way sooner.
void erf_avx2(const float* input, size_t n, float* output) {
  constexpr size_t kBlock = 1024;
  constexpr size_t kSample = 64;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t len = n - start < kBlock ? n - start : kBlock;
    const float* in = input + start;
    float* out = output + start;
    const size_t sample = len < kSample ? len : kSample;
    size_t big = 0;
    // Only the first 64 values of a block are looked at. A sample that misjudges the rest costs
    // time but changes no bits.
    for (size_t i = 0; i < sample; i += 8) {
      const __m256i live = sample - i >= 8 ? _mm256_set1_epi32(-1) : tail_mask(sample - i);
      big += static_cast<size_t>(
          __builtin_popcount(_mm256_movemask_ps(erf_big_lanes(erf_abs_lanes(_mm256_maskload_ps(in + i, live))))));
    }
    // 16 large values out of 64 still pack; 17 switch the block to plain vectors.
    if (big * 4 <= sample) {
      erf_packed<kBlock>(in, len, out);
    } else {
      map_lanes(in, len, out, [](__m256 x) { return erf_lanes(x); });
    }
  }
}

// As erf_gelu_chain_avx512: the division, erf's small branch and the
// packing in one pass per block, the packed large branch, then the merge with
// the steps after erf; a block packs unless over a quarter of the block
// before it took the large branch (erf_avx2's threshold). The same bits
// either way.
void erf_gelu_chain_avx2(const float* input, size_t n, float* output, float divisor, float add, float scale) {
  constexpr size_t kBlock = 1024;
  // Holds erf for the block between the passes, without the large magnitudes at first. It can't go
  // into out, as erf_packed does, because out is to receive the finished chain.
  alignas(32) float e[kBlock];
  alignas(32) float packed[kBlock + 8];
  uint8_t masks[kBlock / 8];
  const __m256 d = _mm256_set1_ps(divisor);
  const __m256 a = _mm256_set1_ps(add);
  const __m256 s = _mm256_set1_ps(scale);
  const __m256 sign = splat_bits(0x80000000);
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  // An integer sum: the address may lie past the arrays, which a prefetch
  // may name but a pointer may not.
  const auto prefetch = [](const float* p, size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + ahead * sizeof(float)), _MM_HINT_T0);
  };
  // The first block has no block before it and always packs.
  bool pack = true;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t len = n - start < kBlock ? n - start : kBlock;
    const float* x = input + start;
    float* out = output + start;
    const size_t vectors = (len + 7) / 8;
    size_t count = 0;
    if (!pack) {
      for (size_t v = 0; v < vectors; ++v) {
        const size_t i = v * 8;
        // Two vectors are 64 bytes, one cache line, so one prefetch for every second vector is
        // enough.
        if (v % 2 == 0) {
          prefetch(x + i, 2 * kBlock);
          prefetch(out + i, kBlock);
        }
        const __m256i live = len - i >= 8 ? _mm256_set1_epi32(-1) : tail_mask(len - i);
        const __m256 xv = _mm256_maskload_ps(x + i, live);
        const __m256 t = _mm256_div_ps(xv, d);
        // The unpacked path needs the count only for the choice made for the next block; without
        // it the loop could never return to packing.
        count += static_cast<size_t>(__builtin_popcount(_mm256_movemask_ps(erf_big_lanes(erf_abs_lanes(t)))));
        _mm256_maskstore_ps(out + i, live, _mm256_mul_ps(_mm256_mul_ps(xv, _mm256_add_ps(erf_lanes(t), a)), s));
      }
      // For a full block, 256 large values still select packing and 257 do not.
      pack = count * 4 <= len;
      continue;
    }
    for (size_t v = 0; v < vectors; ++v) {
      const size_t i = v * 8;
      if (v % 2 == 0) {
        prefetch(x + i, 2 * kBlock);
        prefetch(out + i, kBlock);
      }
      // Lanes past the end load as 0.0, which takes the small branch.
      const __m256i live = len - i >= 8 ? _mm256_set1_epi32(-1) : tail_mask(len - i);
      const __m256 t = _mm256_div_ps(_mm256_maskload_ps(x + i, live), d);
      const __m256 abs = erf_abs_lanes(t);
      const __m256 big_lanes = erf_big_lanes(abs);
      const uint32_t big = static_cast<uint32_t>(_mm256_movemask_ps(big_lanes));
      __m256 r = _mm256_and_ps(t, sign);
      if (big != 0xFF) r = _mm256_or_ps(r, _mm256_andnot_ps(big_lanes, erf_small_lanes(abs)));
      // A full vector is stored even for a short tail: e is scratch and len rounded up to 8 never
      // exceeds kBlock. Only the final store to out is masked.
      _mm256_store_ps(e + i, r);
      _mm256_storeu_ps(packed + count, _mm256_permutevar8x32_ps(abs, permutation(kLanePermutations.pack[big])));
      masks[v] = static_cast<uint8_t>(big);
      count += static_cast<size_t>(__builtin_popcount(big));
    }
    if (count != 0) {
      // The spare lanes of the last packed vector hold 0.0, not stale values.
      _mm256_storeu_ps(packed + count, _mm256_setzero_ps());
      for (size_t j = 0; j < count; j += 8) _mm256_store_ps(packed + j, erf_large_lanes(_mm256_load_ps(packed + j)));
    }
    size_t taken = 0;
    for (size_t v = 0; v < vectors; ++v) {
      const size_t i = v * 8;
      const __m256i live = len - i >= 8 ? _mm256_set1_epi32(-1) : tail_mask(len - i);
      __m256 er = _mm256_load_ps(e + i);
      const uint32_t big = masks[v];
      if (big != 0) {
        const __m256i m = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(big)), lane_bit), lane_bit);
        const __m256 large =
            _mm256_permutevar8x32_ps(_mm256_loadu_ps(packed + taken), permutation(kLanePermutations.unpack[big]));
        // The AND is needed because unpack leaves arbitrary packed values in the lanes not set in
        // big, and ORing those in would corrupt the small results.
        er = _mm256_or_ps(er, _mm256_and_ps(_mm256_castsi256_ps(m), large));
        taken += static_cast<size_t>(__builtin_popcount(big));
      }
      const __m256 xv = _mm256_maskload_ps(x + i, live);
      // Add, multiply, multiply, each rounded separately; a fused step would drop a rounding that
      // the separate nodes perform.
      _mm256_maskstore_ps(out + i, live, _mm256_mul_ps(_mm256_mul_ps(xv, _mm256_add_ps(er, a)), s));
    }
    // Also set after a packed block, so the choice can change at each block boundary.
    pack = count * 4 <= len;
  }
}

void sigmoid_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return logistic_lanes(x); });
}

void softsign_avx2(const float* input, size_t n, float* output) {
  const __m256 mag = splat_bits(0x7FFFFFFF);
  const __m256 one = splat_bits(0x3F800000);
  // The divisor is 1 + |x|, at least 1 for every x but NaN, so it is never zero; the sign of the
  // result comes from the numerator.
  map_lanes(input, n, output,
            [&](__m256 x) { return _mm256_div_ps(x, _mm256_add_ps(_mm256_and_ps(x, mag), one)); });
}

void elu_avx2(const float* input, size_t n, float* output, float alpha) {
  const __m256 a = splat(alpha);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 minus_one = splat_bits(0xBF800000);
  map_lanes(input, n, output, [&](__m256 x) {
    // Computed for all lanes, including positive ones, where the blend discards it. Zero and NaN
    // fail the ordered compare and pass through as x.
    __m256 neg = _mm256_mul_ps(a, _mm256_add_ps(exp_lanes(x), minus_one));
    return _mm256_blendv_ps(x, neg, _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
  });
}

void selu_avx2(const float* input, size_t n, float* output, float alpha, float gamma) {
  const __m256 a = splat(alpha);
  const __m256 g = splat(gamma);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 minus_one = splat_bits(0xBF800000);
  map_lanes(input, n, output, [&](__m256 x) {
    __m256 neg = _mm256_mul_ps(a, _mm256_add_ps(exp_lanes(x), minus_one));
    // Zero takes the exponential branch here, unlike in elu_avx2, since the compare is LE. gamma
    // scales both branches, and NaN keeps x and stays NaN.
    return _mm256_mul_ps(g, _mm256_blendv_ps(x, neg, _mm256_cmp_ps(x, zero, _CMP_LE_OQ)));
  });
}

void celu_avx2(const float* input, size_t n, float* output, float alpha) {
  const __m256 a = splat(alpha);
  // One division up front replaces one per vector; x * inv can differ from x / alpha in the last
  // bit.
  const __m256 inv = splat(1.0f / alpha);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 minus_one = splat_bits(0xBF800000);
  map_lanes(input, n, output, [&](__m256 x) {
    __m256 neg = _mm256_mul_ps(a, _mm256_add_ps(exp_lanes(_mm256_mul_ps(x, inv)), minus_one));
    // For positive alpha one of the terms is zero: neg is at least 0 when x > 0, so its minimum
    // with 0 vanishes, and max(0, x) vanishes when x < 0.
    return _mm256_add_ps(max_cv(zero, x), min_cv(zero, neg));
  });
}

void leaky_relu_avx2(const float* input, size_t n, float* output, float alpha) {
  const __m256 a = splat(alpha);
  const __m256 zero = _mm256_setzero_ps();
  map_lanes(input, n, output, [&](__m256 x) {
    // Only strictly negative lanes are scaled; zeros keep their sign and NaN passes through.
    return _mm256_blendv_ps(x, _mm256_mul_ps(a, x), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
  });
}

void thresholded_relu_avx2(const float* input, size_t n, float* output, float alpha) {
  const __m256 a = splat(alpha);
  // The compare mask is ANDed with x itself, so lanes that fail become +0. That includes x equal
  // to alpha and NaN.
  map_lanes(input, n, output, [&](__m256 x) { return _mm256_and_ps(_mm256_cmp_ps(x, a, _CMP_GT_OQ), x); });
}

// max(0, min(1, x * alpha + beta)) per lane: HardSigmoid, and the factor
// HardSwish multiplies x by.
struct HardSigmoidLanes {
  __m256 a, b, zero = _mm256_setzero_ps(), one = splat_bits(0x3F800000);
  HardSigmoidLanes(float alpha, float beta) : a(splat(alpha)), b(splat(beta)) {}
  // x * a + b is rounded once. With alpha 0.2 and beta 0.5, x = 1 gives 0.7, x = 5 gives 1.5 and
  // is cut to 1, and x = -4 gives -0.3 and is lifted to 0.
  __m256 operator()(__m256 x) const { return max_cv(zero, min_cv(one, _mm256_fmadd_ps(x, a, b))); }
};

void hard_sigmoid_avx2(const float* input, size_t n, float* output, float alpha, float beta) {
  const HardSigmoidLanes hs(alpha, beta);
  map_lanes(input, n, output, [&](__m256 x) { return hs(x); });
}

void hard_swish_avx2(const float* input, size_t n, float* output, float alpha, float beta) {
  const HardSigmoidLanes hs(alpha, beta);
  // Goes through the same functor as hard_sigmoid_avx2, so the factor can't drift from that body's
  // result; the multiply by x is a rounding of its own.
  map_lanes(input, n, output, [&](__m256 x) { return _mm256_mul_ps(x, hs(x)); });
}

void mish_avx2(const float* input, size_t n, float* output) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = splat_bits(0x3F800000);
  const __m256 mag = splat_bits(0x7FFFFFFF);
  map_lanes(input, n, output, [&](__m256 x) {
    // Softplus is computed as max(0, x) + log(1 + exp(-|x|)), which equals log(1 + exp(x)) but
    // keeps the exponential at or below 1. At x = 100 a direct exp would overflow f32; here the
    // sum is 100 and its tanh rounds to 1.
    __m256 e = exp_lanes(_mm256_sub_ps(zero, _mm256_and_ps(x, mag)));
    __m256 softplus = _mm256_add_ps(max_cv(zero, x), log_lanes(_mm256_add_ps(one, e)));
    return _mm256_mul_ps(x, tanh_lanes(softplus));
  });
}

void quick_gelu_avx2(const float* input, size_t n, float* output, float alpha) {
  const __m256 a = splat(alpha);
  map_lanes(input, n, output, [&](__m256 x) {
    // For positive alpha, x = -infinity would multiply -infinity by a logistic of 0 and give NaN,
    // so those lanes are set to +0.
    return zero_at_neg_inf(x, _mm256_mul_ps(x, logistic_lanes(_mm256_mul_ps(a, x))));
  });
}

void erf_gelu_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return erf_gelu_lanes(x); });
}

void tanh_gelu_avx2(const float* input, size_t n, float* output) {
  map_lanes(input, n, output, [](__m256 x) { return tanh_gelu_lanes(x); });
}

void erf_gelu_bias_avx2(const float* input, size_t n_in, const float* bias, size_t b, float* output,
                        size_t n_out) {
  // v is already input plus bias, so the -infinity test inside erf_gelu_lanes applies to the sum.
  map_rows_with_bias(input, n_in, bias, b, output, n_out, [](__m256 v) { return erf_gelu_lanes(v); });
}

void tanh_gelu_bias_avx2(const float* input, size_t n_in, const float* bias, size_t b, float* output,
                         size_t n_out) {
  map_rows_with_bias(input, n_in, bias, b, output, n_out, [](__m256 v) { return tanh_gelu_lanes(v); });
}

// Each case has its own copy of the loop, so the switch is taken once per call and not once per
// vector.
void core_avx2(Core core, const float* input, size_t n, float* output) {
  switch (core) {
    case Core::Exp: return map_lanes(input, n, output, [](__m256 x) { return exp_lanes(x); });
    case Core::Log: return map_lanes(input, n, output, [](__m256 x) { return log_lanes(x); });
    case Core::Tanh: return map_lanes(input, n, output, [](__m256 x) { return tanh_lanes(x); });
    case Core::Logistic: return map_lanes(input, n, output, [](__m256 x) { return logistic_lanes(x); });
    case Core::Erf: return map_lanes(input, n, output, [](__m256 x) { return erf_lanes(x); });
    case Core::ErfExp: return map_lanes(input, n, output, [](__m256 x) { return erf_exp_lanes(x); });
  }
}

}  // namespace tarnel_ep_cpu::kernels::simd_activations::avx2
