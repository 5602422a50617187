// Cast's 256-bit loops. Compiled with AVX2, FMA and F16C; entered only after
// the run-time test. The hardware conversions round to nearest even and quiet
// NaNs as the lane loop's scalar conversions do; where they give the integer
// indefinite value (NaN, out of range) the lane rules are blended in. This
// tier has no 64-bit integer conversions: a block of Int64 outside the 32-bit
// range, or of Float32 outside it, stops the loop for the lane loop to take.
#include <immintrin.h>

#include <cstdint>

#include "ep_cpu/kernels/cast/cast_isa.h"

namespace tarnel_ep_cpu::kernels::cast::avx2 {

namespace {

using Byte = unsigned char;

__m256i load(const Byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void store(Byte* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
__m128i load128(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Runs `block` over whole blocks of B elements while it accepts them.
template <size_t B, class F>
size_t blocks(size_t count, F&& block) {
  size_t i = 0;
  for (; i + B <= count; i += B) {
    if (!block(i)) break;
  }
  return i;
}

// The low doublewords of eight 64-bit lanes, in order, and their high ones.
__m256i low_halves(__m256i a, __m256i b) {
  const __m256 s = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(s), _MM_SHUFFLE(3, 1, 2, 0));
}
__m256i high_halves(__m256i a, __m256i b) {
  const __m256 s = _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(s), _MM_SHUFFLE(3, 1, 2, 0));
}

// Truncated toward zero; NaN gives 0. Lanes of magnitude 2^31 and above come
// out as the indefinite value and must be handled by the caller.
__m256i truncate_f32(__m256 x) {
  const __m256i t = _mm256_cvttps_epi32(x);
  return _mm256_and_si256(t, _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_ORD_Q)));
}

// One output line of a half pair, as two halves back to back.
template <bool kStream>
void put_line(Byte* p, __m256i lo, __m256i hi) {
  if constexpr (kStream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), lo);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p + 32), hi);
  } else {
    store(p, lo);
    store(p + 32, hi);
  }
}

template <bool kStream>
size_t halves(VectorPair pair, const Byte* s, Byte* d, size_t count) {
  if (pair == VectorPair::F32ToF16) {
    return blocks<32>(count, [&](size_t i) {
      __m128i h[4];
      for (int q = 0; q < 4; ++q) {
        h[q] = _mm256_cvtps_ph(_mm256_loadu_ps(reinterpret_cast<const float*>(s + 4 * i + 32 * q)),
                               _MM_FROUND_TO_NEAREST_INT);
      }
      put_line<kStream>(d + 2 * i, _mm256_set_m128i(h[1], h[0]), _mm256_set_m128i(h[3], h[2]));
      return true;
    });
  }
  return blocks<16>(count, [&](size_t i) {
    const __m256 lo = _mm256_cvtph_ps(load128(s + 2 * i));
    const __m256 hi = _mm256_cvtph_ps(load128(s + 2 * i + 16));
    put_line<kStream>(d + 4 * i, _mm256_castps_si256(lo), _mm256_castps_si256(hi));
    return true;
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
      return blocks<8>(count, [&](size_t i) {
        const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(s + 8 * i)));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(s + 8 * i + 32)));
        _mm256_storeu_ps(reinterpret_cast<float*>(d + 4 * i), _mm256_set_m128(hi, lo));
        return true;
      });
    case VectorPair::F32ToF64:
      return blocks<8>(count, [&](size_t i) {
        const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 4 * i));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * i), _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
        _mm256_storeu_pd(reinterpret_cast<double*>(d + 8 * i + 32), _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
        return true;
      });
    case VectorPair::BoolToF32:
      return blocks<16>(count, [&](size_t i) {
        const __m128i b = load128(s + i);
        const __m256i one = _mm256_castps_si256(_mm256_set1_ps(1.0f));
        const __m256i lo = _mm256_cvtepu8_epi32(b), hi = _mm256_cvtepu8_epi32(_mm_srli_si128(b, 8));
        const __m256i zero = _mm256_setzero_si256();
        store(d + 4 * i, _mm256_andnot_si256(_mm256_cmpeq_epi32(lo, zero), one));
        store(d + 4 * i + 32, _mm256_andnot_si256(_mm256_cmpeq_epi32(hi, zero), one));
        return true;
      });
    case VectorPair::I32ToI64:
      return blocks<8>(count, [&](size_t i) {
        const __m256i x = load(s + 4 * i);
        store(d + 8 * i, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(x)));
        store(d + 8 * i + 32, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1)));
        return true;
      });
    case VectorPair::I64ToI32:
      return blocks<8>(count, [&](size_t i) {
        store(d + 4 * i, low_halves(load(s + 8 * i), load(s + 8 * i + 32)));
        return true;
      });
    case VectorPair::I32ToF32:
      return blocks<8>(count, [&](size_t i) {
        _mm256_storeu_ps(reinterpret_cast<float*>(d + 4 * i), _mm256_cvtepi32_ps(load(s + 4 * i)));
        return true;
      });
    case VectorPair::F32ToI32:
      return blocks<8>(count, [&](size_t i) {
        const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 4 * i));
        // 2^31 and above saturate to the maximum; the indefinite value is
        // already the minimum for everything at or below -2^31.
        const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
        const __m256i t = truncate_f32(x);
        store(d + 4 * i, _mm256_blendv_epi8(t, _mm256_set1_epi32(0x7FFFFFFF), _mm256_castps_si256(over)));
        return true;
      });
    case VectorPair::I64ToF32:
      return blocks<8>(count, [&](size_t i) {
        const __m256i a = load(s + 8 * i), b = load(s + 8 * i + 32);
        const __m256i lo = low_halves(a, b);
        const __m256i fits = _mm256_cmpeq_epi32(high_halves(a, b), _mm256_srai_epi32(lo, 31));
        if (_mm256_movemask_epi8(fits) != -1) return false;
        _mm256_storeu_ps(reinterpret_cast<float*>(d + 4 * i), _mm256_cvtepi32_ps(lo));
        return true;
      });
    case VectorPair::F32ToI64:
      return blocks<8>(count, [&](size_t i) {
        const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 4 * i));
        const __m256 mag = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
        const __m256 taken =
            _mm256_or_ps(_mm256_cmp_ps(mag, _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        if (_mm256_movemask_ps(taken) != 0xFF) return false;
        const __m256i t = truncate_f32(x);
        store(d + 8 * i, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(t)));
        store(d + 8 * i + 32, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(t, 1)));
        return true;
      });
  }
  return 0;
}

}  // namespace tarnel_ep_cpu::kernels::cast::avx2
