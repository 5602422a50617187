// The column dequantizers of the block-quantized GEBP on 8-lane registers:
// four 8-bit or eight 4-bit rows of eight columns per gathered word.
#include "ep_cpu/kernels/matmul/dequant_segment_avx2.h"
#include "ep_cpu/kernels/matmul/dequant_segment_int4.h"
#include "ep_cpu/kernels/matmul/quant_gebp_isa.h"

namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2 {

namespace {

struct Lanes8 {
  static constexpr size_t kLanes = 8;
  using Int = __m256i;
  using Float = __m256;
  static Int column_offsets(size_t stride) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(stride)));
  }
  static Int splat(int v) { return _mm256_set1_epi32(v); }
  static Float load(const float* p) { return _mm256_loadu_ps(p); }
  static Int load_int(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static Int gather(const uint8_t* at, Int index) { return _mm256_i32gather_epi32(reinterpret_cast<const int*>(at), index, 1); }
  template <int I>
  [[gnu::always_inline]] static void row(Int words, Int code, Float z, Float s, float* d) {
    const Int q = _mm256_and_si256(_mm256_srli_epi32(words, 4 * I), code);
    _mm256_storeu_ps(d, _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(q), z), s));
  }
};

}  // namespace

void int4_strip8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t k0, size_t rows, size_t block_size,
                 const float* scales, const float* zps, float* dst) {
  strips::int4_strip<Lanes8>(data, bytes_per_column, n0, k0, rows, block_size, scales, zps, dst);
}

void int8_segment8(const uint8_t* data, size_t bytes_per_column, size_t n0, size_t byte0, size_t groups,
                   const float* scales, const float* zps, float* dst) {
  dequant::segment8<8>(data, bytes_per_column, n0, byte0, groups, scales, zps, dst);
}

}  // namespace tarnel_ep_cpu::kernels::matmul::x86_sgemm::avx2
