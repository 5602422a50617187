// The int4 panel kernels with the 256-bit VEX byte dot product: half a panel
// row (8 outputs x 4 k) per vector, the activation quad broadcast.
#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni {

namespace {

struct V {
  using I = __m256i;
  using F = __m256;
  static constexpr bool kByteDot = true;
  static constexpr int kBytes = 32;
  static I load(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
  static I low_nibbles(I x) { return _mm256_and_si256(x, _mm256_set1_epi8(0x0F)); }
  static I high_nibbles(I x) { return _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F)); }
  static I broadcast4(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  }
  static I dot(I acc, I w, I a) { return _mm256_dpbusd_avx_epi32(acc, w, a); }
  static I dot2(I acc, I w0, I a0, I w1, I a1) { return dot(dot(acc, w0, a0), w1, a1); }
  static I high_nibbles_x16(I x) { return _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xF0))); }
  static I shift_right4(I x) { return _mm256_srai_epi32(x, 4); }
  static I set1(int32_t v) { return _mm256_set1_epi32(v); }
  static I add(I x, I y) { return _mm256_add_epi32(x, y); }
  static I zero_point_start(const uint8_t* z, int32_t neg) {
    return _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(z))),
                              _mm256_set1_epi32(neg));
  }
  static F zerof() { return _mm256_setzero_ps(); }
  static F loadf(const float* p) { return _mm256_loadu_ps(p); }
  static void storef(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F set1f(float v) { return _mm256_set1_ps(v); }
  static F mulf(F x, F y) { return _mm256_mul_ps(x, y); }
  static F addf(F x, F y) { return _mm256_add_ps(x, y); }
  static F cvt(I x) { return _mm256_cvtepi32_ps(x); }
};

constexpr int kMainRows = 4;
constexpr size_t kMainPanels = 1;
constexpr int kOneRowPanels = 2;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) { panel_rows_all(w, a, j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avxvnni
