// AVX2/FMA kernels of the half decode GEMV: 16-bit weights are converted in
// registers at the moment of use.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ep_cpu/kernels/matmul/half_gemv_isa.h"

namespace tarnel_ep_cpu::kernels::half_gemv::avx2 {

namespace {

struct F16 {
  static __m256 load8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static float one(uint16_t v) { return _cvtsh_ss(v); }
};

// bf16: the bits shifted into the upper half (no quieting of NaNs).
struct Bf16 {
  static __m256 load8(const uint16_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
  }
  static float one(uint16_t v) {
    const uint32_t w = static_cast<uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
  }
};

// Rows this far ahead are prefetched: the block walks W with stride N, so
// each row is a new stream the hardware would find late.
constexpr size_t kAhead = 8;

// Every column keeps one accumulator, updated once per k in ascending order;
// the accumulators of the whole block stay in L1 while each W row segment of
// the block is read once, contiguously.
template <class T>
void stripe(const float* x, const uint16_t* w, float* out, size_t count, size_t j0, size_t K, size_t N) {
  const size_t vec = count / 8 * 8;
  for (size_t c = 0; c < count; ++c) out[c] = 0.0f;
  for (size_t k = 0; k < K; ++k) {
    const uint16_t* row = w + k * N + j0;
    if (k + kAhead < K) {
      for (size_t c = 0; c < count; c += 32) _mm_prefetch(reinterpret_cast<const char*>(row + kAhead * N + c), _MM_HINT_T0);
    }
    const __m256 xv = _mm256_set1_ps(x[k]);
    for (size_t c = 0; c < vec; c += 8) {
      _mm256_storeu_ps(out + c, _mm256_fmadd_ps(T::load8(row + c), xv, _mm256_loadu_ps(out + c)));
    }
    for (size_t c = vec; c < count; ++c) out[c] = __builtin_fmaf(T::one(row[c]), x[k], out[c]);
  }
}

template <class T>
float dot_row(const float* x, const uint16_t* w, size_t K) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 32 <= K; k += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), T::load8(w + k), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), T::load8(w + k + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 16), T::load8(w + k + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 24), T::load8(w + k + 24), a3);
  }
  for (; k + 8 <= K; k += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), T::load8(w + k), a0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  float sum = 0.0f;
  for (float l : lanes) sum = sum + l;
  for (; k < K; ++k) sum = __builtin_fmaf(x[k], T::one(w[k]), sum);
  return sum;
}

}  // namespace

void stripe_simd_f16(const float* x, const uint16_t* w, float* out, size_t count, size_t j0, size_t K, size_t N) {
  stripe<F16>(x, w, out, count, j0, K, N);
}
void stripe_simd_bf16(const float* x, const uint16_t* w, float* out, size_t count, size_t j0, size_t K, size_t N) {
  stripe<Bf16>(x, w, out, count, j0, K, N);
}
float dot_row_simd_f16(const float* x, const uint16_t* w_row, size_t K) { return dot_row<F16>(x, w_row, K); }
float dot_row_simd_bf16(const float* x, const uint16_t* w_row, size_t K) { return dot_row<Bf16>(x, w_row, K); }

}  // namespace tarnel_ep_cpu::kernels::half_gemv::avx2
