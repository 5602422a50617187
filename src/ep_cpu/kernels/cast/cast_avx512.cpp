// Cast's 512-bit loops. Compiled with AVX-512 F/BW/VL/DQ; entered only after
// the run-time test. The hardware conversions round to nearest even and quiet
// NaNs as the lane loop's scalar conversions do; where they give the integer
// indefinite value (NaN, out of range) the lane rules are blended in, so every
// block is taken.
// g++ 12's AVX-512 intrinsic headers start some results from an undefined
// register, which its flow analysis reports as used before set.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/cast/cast_isa.h"

namespace tarnel_ep_cpu::kernels::cast::avx512 {

namespace {

using Byte = unsigned char;

// Returns count rounded down to a multiple of B; the last count % B elements stay untouched for
// the lane loop in cast_contiguous_simd. With count 100 and B 32, three blocks run and 96 is
// returned. The block's result is ignored, so a block here cannot refuse its elements.
template <size_t B, class F>
size_t blocks(size_t count, F&& block) {
  size_t i = 0;
  for (; i + B <= count; i += B) block(i);
  return i;
}

__m512 load_ps(const Byte* p) { return _mm512_loadu_ps(p); }
__m512i load(const Byte* p) { return _mm512_loadu_si512(p); }
void store(Byte* p, __m512i v) { _mm512_storeu_si512(p, v); }
void store256(Byte* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// One output line of a half pair.
template <bool kStream>
void put_line(Byte* p, __m512i v) {
  // The streaming store faults unless p is 64-byte aligned. convert checks the start of dst, and
  // each block of halves writes exactly 64 bytes, so every later p stays aligned.
  if constexpr (kStream) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  } else {
    store(p, v);
  }
}

// Block sizes are picked so that one block fills one output line: 32 halves of 2 bytes, or 16
// floats of 4 bytes. Any pair other than F32ToF16 is treated as F16ToF32.
template <bool kStream>
size_t halves(VectorPair pair, const Byte* s, Byte* d, size_t count) {
  if (pair == VectorPair::F32ToF16) {
    return blocks<32>(count, [&](size_t i) {
      const __m256i lo = _mm512_cvtps_ph(load_ps(s + 4 * i), _MM_FROUND_TO_NEAREST_INT);
      const __m256i hi = _mm512_cvtps_ph(load_ps(s + 4 * i + 64), _MM_FROUND_TO_NEAREST_INT);
      // The cast leaves the upper 256 bits undefined; the insert then overwrites them with hi.
      put_line<kStream>(d + 2 * i, _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
    });
  }
  return blocks<16>(count, [&](size_t i) {
    const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * i)));
    put_line<kStream>(d + 4 * i, _mm512_castps_si512(x));
  });
}

}  // namespace

size_t convert(VectorPair pair, const void* src, void* dst, size_t count, bool stream) {
  const Byte* s = static_cast<const Byte*>(src);
  Byte* d = static_cast<Byte*>(dst);
  switch (pair) {
    case VectorPair::F32ToF16:
    case VectorPair::F16ToF32:
      if (stream && reinterpret_cast<uintptr_t>(d) % 64 == 0) return halves<true>(pair, s, d, count);
      return halves<false>(pair, s, d, count);
    case VectorPair::F64ToF32:
      return blocks<16>(count, [&](size_t i) {
        const __m256 lo = _mm512_cvtpd_ps(_mm512_loadu_pd(s + 8 * i));
        const __m256 hi = _mm512_cvtpd_ps(_mm512_loadu_pd(s + 8 * i + 64));
        _mm512_storeu_ps(d + 4 * i, _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1));
      });
    case VectorPair::F32ToF64:
      return blocks<16>(count, [&](size_t i) {
        const __m512 x = load_ps(s + 4 * i);
        _mm512_storeu_pd(d + 8 * i, _mm512_cvtps_pd(_mm512_castps512_ps256(x)));
        _mm512_storeu_pd(d + 8 * i + 64, _mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1)));
      });
    case VectorPair::BoolToF32:
      return blocks<64>(count, [&](size_t i) {
        // Any nonzero byte counts as true, not only 1, matching the Bool lane's decode.
        const __mmask64 set = _mm512_test_epi8_mask(load(s + i), load(s + i));
        const __m512 one = _mm512_set1_ps(1.0f);
        for (int q = 0; q < 4; ++q) {
          // Group q uses mask bits 16q to 16q + 15, so q = 2 takes bits 32 to 47 and writes floats
          // i + 32 to i + 47. Lanes with a clear bit become 0.0.
          _mm512_storeu_ps(d + 4 * (i + 16 * q), _mm512_maskz_mov_ps(static_cast<__mmask16>(set >> (16 * q)), one));
        }
      });
    case VectorPair::I32ToI64:
      return blocks<16>(count, [&](size_t i) {
        const __m512i x = load(s + 4 * i);
        store(d + 8 * i, _mm512_cvtepi32_epi64(_mm512_castsi512_si256(x)));
        store(d + 8 * i + 64, _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(x, 1)));
      });
    case VectorPair::I64ToI32:
      return blocks<16>(count, [&](size_t i) {
        // Keeps the low 32 bits, the same wrap as encode_int: 2^32 + 5 gives 5. A saturating
        // narrowing would differ from the lane loop.
        store256(d + 4 * i, _mm512_cvtepi64_epi32(load(s + 8 * i)));
        store256(d + 4 * i + 32, _mm512_cvtepi64_epi32(load(s + 8 * i + 64)));
      });
    case VectorPair::I32ToF32:
      return blocks<16>(count, [&](size_t i) { _mm512_storeu_ps(d + 4 * i, _mm512_cvtepi32_ps(load(s + 4 * i))); });
    case VectorPair::F32ToI32:
      return blocks<16>(count, [&](size_t i) {
        const __m512 x = load_ps(s + 4 * i);
        // NaN gives 0 and 2^31 and above the maximum; the indefinite value is
        // already the minimum for everything at or below -2^31.
        const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        // The bound 2^31 is exact in f32, while 2^31 - 1 is not. The ordered compare is false for
        // NaN, so the blend below leaves those lanes at 0.
        const __mmask16 over = _mm512_cmp_ps_mask(x, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
        __m512i t = _mm512_maskz_cvttps_epi32(static_cast<__mmask16>(~nan), x);
        t = _mm512_mask_mov_epi32(t, over, _mm512_set1_epi32(0x7FFFFFFF));
        store(d + 4 * i, t);
      });
    case VectorPair::I64ToF32:
      return blocks<16>(count, [&](size_t i) {
        // Converts the full 64-bit range with a single rounding, so no range test is needed before
        // taking the block.
        const __m256 lo = _mm512_cvtepi64_ps(load(s + 8 * i));
        const __m256 hi = _mm512_cvtepi64_ps(load(s + 8 * i + 64));
        _mm512_storeu_ps(d + 4 * i, _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1));
      });
    case VectorPair::F32ToI64:
      return blocks<16>(count, [&](size_t i) {
        const __m512 x = load_ps(s + 4 * i);
        const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        // 2^63 is the first float too large for int64. At or below -2^63 the indefinite value
        // already equals the minimum.
        const __mmask16 over = _mm512_cmp_ps_mask(x, _mm512_set1_ps(9223372036854775808.0f), _CMP_GE_OQ);
        const __m512i max = _mm512_set1_epi64(0x7FFFFFFFFFFFFFFF);
        for (int h = 0; h < 2; ++h) {
          const __m256 half = h == 0 ? _mm512_castps512_ps256(x) : _mm512_extractf32x8_ps(x, 1);
          // Shifts the half's eight mask bits down to the bottom. A NaN in lane 10 gives nan =
          // 0x0400 and keep = 0xFB for h = 1, which zeroes lane 2 of the upper half.
          const auto keep = static_cast<__mmask8>(~nan >> (8 * h));
          __m512i t = _mm512_maskz_cvttps_epi64(keep, half);
          t = _mm512_mask_mov_epi64(t, static_cast<__mmask8>(over >> (8 * h)), max);
          store(d + 8 * i + 64 * h, t);
        }
      });
  }
  // Every enumerator returns inside the switch; for any other value, 0 means nothing was
  // converted.
  return 0;
}

}  // namespace tarnel_ep_cpu::kernels::cast::avx512
