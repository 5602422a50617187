// u8 x i8 dot with the 512-bit byte dot-product-accumulate: 64 byte pairs per
// instruction, four per turn, then one 32-byte step.
// g++ 12's AVX-512 headers start several intrinsics from an uninitialised
// "undefined" vector and warn about their own code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int_dot_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni {

namespace {

inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }

}  // namespace

int32_t dot_u8_i8(const uint8_t* a, const int8_t* b, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    acc = _mm512_dpbusd_epi32(acc, load(a + i), load(b + i));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 64), load(b + i + 64));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 128), load(b + i + 128));
    acc = _mm512_dpbusd_epi32(acc, load(a + i + 192), load(b + i + 192));
  }
  for (; i + 64 <= n; i += 64) acc = _mm512_dpbusd_epi32(acc, load(a + i), load(b + i));
  uint32_t r = static_cast<uint32_t>(_mm512_reduce_add_epi32(acc));
  if (i + 32 <= n) {
    const __m256i d = _mm256_dpbusd_epi32(_mm256_setzero_si256(),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    r += static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    i += 32;
  }
  for (; i < n; ++i) r += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(r);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512vnni
