// The int4 panel kernels with the 512-bit pairwise multiply-adds (AVX-512BW
// without VNNI): one panel row (16 outputs x 4 k) per vector, the activation
// quad broadcast.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

struct V {
  using I = __m512i;
  using F = __m512;
  static constexpr bool kByteDot = false;
  static constexpr int kBytes = 64;
  static I load(const void* p) { return _mm512_load_si512(p); }
  static I low_nibbles(I x) { return _mm512_and_si512(x, _mm512_set1_epi8(0x0F)); }
  static I high_nibbles(I x) { return _mm512_and_si512(_mm512_srli_epi16(x, 4), _mm512_set1_epi8(0x0F)); }
  static I broadcast4(const int8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
  }
  // Codes 0..15 times activation codes: pair sums stay far inside 16 bits.
  static I dot(I acc, I w, I a) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(w, a), _mm512_set1_epi16(1)));
  }
  static I dot2(I acc, I w0, I a0, I w1, I a1) {
    const I p = _mm512_add_epi16(_mm512_maddubs_epi16(w0, a0), _mm512_maddubs_epi16(w1, a1));
    return _mm512_add_epi32(acc, _mm512_madd_epi16(p, _mm512_set1_epi16(1)));
  }
  static I high_nibbles_x16(I x) { return _mm512_and_si512(x, _mm512_set1_epi8(static_cast<char>(0xF0))); }
  static I shift_right4(I x) { return _mm512_srai_epi32(x, 4); }
  static I set1(int32_t v) { return _mm512_set1_epi32(v); }
  static I add(I x, I y) { return _mm512_add_epi32(x, y); }
  static I zero_point_start(const uint8_t* z, int32_t neg) {
    return _mm512_mullo_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z))),
                              _mm512_set1_epi32(neg));
  }
  static F zerof() { return _mm512_setzero_ps(); }
  static F loadf(const float* p) { return _mm512_loadu_ps(p); }
  static void storef(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F set1f(float v) { return _mm512_set1_ps(v); }
  static F mulf(F x, F y) { return _mm512_mul_ps(x, y); }
  static F addf(F x, F y) { return _mm512_add_ps(x, y); }
  static F cvt(I x) { return _mm512_cvtepi32_ps(x); }
};

constexpr int kMainRows = 6;
constexpr size_t kMainPanels = 2;
constexpr int kOneRowPanels = 4;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) { panel_rows_all(w, a, j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
