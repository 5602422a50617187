// Compiled with -ffp-contract=off: products and sums round separately, as in
// the scalar step loop.
#include <immintrin.h>

#include "ep_cpu/kernels/einsum/tree_tile.h"
#include "ep_cpu/kernels/einsum/tree_tile_body.h"

namespace tarnel_ep_cpu::kernels::einsum::avx512 {
namespace {

struct Lanes16 {
  using Reg = __m512;
  static constexpr size_t kLanes = 16;
  static Reg set1(float x) { return _mm512_set1_ps(x); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
};

}  // namespace

// Four rows of four registers: 16 sums, 4 loads and a broadcast of 32 registers.
void tree_pair_tile_f32(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row,
                        int64_t a_red, const float* b, int64_t b_red, uint64_t reduction) {
  tile_body::tile_rows<Lanes16, 4, 4>(out, ldo, rows, cols, a, a_row, a_red, b, b_red, reduction);
}

}  // namespace tarnel_ep_cpu::kernels::einsum::avx512
