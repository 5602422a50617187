// The int4 panel kernels with the 512-bit pairwise multiply-adds (AVX-512BW
// without VNNI): one panel row (16 outputs x 4 k) per vector, the activation
// quad broadcast.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "ep_cpu/kernels/matmul_nbits/int4_panels_isa.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512 {

namespace {

#include "ep_cpu/kernels/matmul_nbits/int4_panels_ops512.h"

struct V : Ops512 {
  static constexpr bool kByteDot = false;
  // Codes 0..15 times activation codes: pair sums stay far inside 16 bits.
  static I dot(I acc, I w, I a) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(w, a), _mm512_set1_epi16(1)));
  }
  static I dot2(I acc, I w0, I a0, I w1, I a1) {
    const I p = _mm512_add_epi16(_mm512_maddubs_epi16(w0, a0), _mm512_maddubs_epi16(w1, a1));
    return _mm512_add_epi32(acc, _mm512_madd_epi16(p, _mm512_set1_epi16(1)));
  }
  // Both quads' pair products into 16-bit sums, and those sums widened.
  // Left to itself the compiler regroups a run's additions into a tree of
  // all its products per sum and spills them; the empty asm keeps each sum a
  // running one in its register.
  static I pairs16(I part, I w0, I a0, I w1, I a1) {
    I s = _mm512_add_epi16(part, _mm512_add_epi16(_mm512_maddubs_epi16(w0, a0), _mm512_maddubs_epi16(w1, a1)));
    asm("" : "+v"(s));
    return s;
  }
  static I widen(I acc, I part) { return _mm512_add_epi32(acc, _mm512_madd_epi16(part, _mm512_set1_epi16(1))); }
};

constexpr int kMainRows = 6;
constexpr size_t kMainPanels = 2;

#include "ep_cpu/kernels/matmul_nbits/int4_panels_tile.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels_row512.h"

}  // namespace

void panel_rows(const PanelWeight& w, const PanelActs& a, const PanelJob& j) { panel_rows_512(w, a, j); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::avx512
