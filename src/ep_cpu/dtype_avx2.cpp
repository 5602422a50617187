// 256-bit half-precision converters. Compiled with AVX2, FMA and F16C; entered
// only after the run-time feature test. Only this small header is included, and
// the scalar tails use local helpers, so no shared inline function is ever
// emitted here with ISA flags.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "ep_cpu/dtype_bulk.h"

namespace tarnel_ep_cpu::dtype {

namespace {

inline uint16_t load_u16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void store_u16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Scalar bf16 rules, local copies (see the file comment).
inline float bf16_widen_one(uint16_t b) {
  uint32_t w = b;
  if ((w & 0x7FFFu) > 0x7F80u) w |= 0x0040u;
  w <<= 16;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
inline uint16_t bf16_narrow_one(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

inline float f16_widen_one(uint16_t h) { return _cvtsh_ss(h); }
inline __m256 f16_widen8(const void* src) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(src)));
}
inline void f16_narrow8(const float* src, void* dst) {
  _mm_storeu_si128(static_cast<__m128i*>(dst), _mm256_cvtps_ph(_mm256_loadu_ps(src), _MM_FROUND_TO_NEAREST_INT));
}

inline __m256 bf16_widen8(const void* src) {
  const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(src)));
  const __m256i mag = _mm256_and_si256(w, _mm256_set1_epi32(0x7FFF));
  const __m256i nan = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(0x7F80));
  const __m256i quiet = _mm256_or_si256(w, _mm256_and_si256(nan, _mm256_set1_epi32(0x0040)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(quiet, 16));
}

// 8 floats to 8 bf16 words in the low/high 32-bit lanes (not yet packed).
inline __m256i bf16_round8(__m256 v) {
  const __m256i x = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  const __m256i quieted = _mm256_or_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x0040));
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  return _mm256_blendv_epi8(rounded, quieted, nan);
}
inline __m128i pack8(__m256i w) {
  // Every lane holds a value below 0x10000, so the unsigned-saturating pack is exact.
  return _mm_packus_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// Widens count 16-bit words to floats: Unroll blocks of 8 per step, all loaded
// before any is stored, then single blocks of 8, then one word at a time. The
// blocks are spelled out through a pack because at -O2 a loop over them stays a
// loop, with its array on the stack.
template <size_t Unroll, __m256 (*Widen8)(const void*), float (*WidenOne)(uint16_t)>
inline void widen_words(const unsigned char* s, size_t count, float* dst) {
  size_t i = 0;
  for (; i + 8 * Unroll <= count; i += 8 * Unroll) {
    [&]<size_t... U>(std::index_sequence<U...>) {
      const __m256 v[] = {Widen8(s + 2 * (i + 8 * U))...};
      (_mm256_storeu_ps(dst + i + 8 * U, v[U]), ...);
    }(std::make_index_sequence<Unroll>{});
  }
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(dst + i, Widen8(s + 2 * i));
  for (; i < count; ++i) dst[i] = WidenOne(load_u16(s + 2 * i));
}

}  // namespace

namespace f16c {

void widen(const tarnel_ir::f16* src, size_t count, float* dst) {
  widen_words<4, f16_widen8, f16_widen_one>(reinterpret_cast<const unsigned char*>(src), count, dst);
}

void narrow(const float* src, size_t count, tarnel_ir::f16* dst) {
  auto* d = reinterpret_cast<unsigned char*>(dst);
  size_t i = 0;
  if (count >= 32) {
    for (; i + 32 <= count; i += 32) {
      f16_narrow8(src + i, d + 2 * i);
      f16_narrow8(src + i + 8, d + 2 * (i + 8));
      f16_narrow8(src + i + 16, d + 2 * (i + 16));
      f16_narrow8(src + i + 24, d + 2 * (i + 24));
    }
  }
  for (; i + 8 <= count; i += 8) f16_narrow8(src + i, d + 2 * i);
  for (; i < count; ++i) store_u16(d + 2 * i, _cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT));
}

}  // namespace f16c

namespace bf16x {

void widen_quieting(const tarnel_ir::bf16* src, size_t count, float* dst) {
  widen_words<2, bf16_widen8, bf16_widen_one>(reinterpret_cast<const unsigned char*>(src), count, dst);
}

void narrow(const float* src, size_t count, tarnel_ir::bf16* dst) {
  auto* d = reinterpret_cast<unsigned char*>(dst);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i lo = bf16_round8(_mm256_loadu_ps(src + i));
    const __m256i hi = bf16_round8(_mm256_loadu_ps(src + i + 8));
    // packus works per 128-bit half; the permute restores element order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * i), packed);
  }
  for (; i + 8 <= count; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), pack8(bf16_round8(_mm256_loadu_ps(src + i))));
  }
  for (; i < count; ++i) store_u16(d + 2 * i, bf16_narrow_one(src[i]));
}

}  // namespace bf16x

}  // namespace tarnel_ep_cpu::dtype
