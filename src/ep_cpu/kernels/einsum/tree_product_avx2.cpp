// Compiled with -ffp-contract=off: products and sums round separately, as in
// the scalar step loop.
#include "ep_cpu/kernels/einsum/tree_product_avx2.h"

#include <immintrin.h>

#include "ep_cpu/kernels/einsum/tree_tile.h"
#include "ep_cpu/kernels/einsum/tree_tile_body.h"

namespace tarnel_ep_cpu::kernels::einsum::avx2 {
namespace {

// How an operand moves along the run of outputs.
enum class Walk { Broadcast, Contiguous, Strided };

// Fetches one operand's values for eight consecutive outputs, where `p` is the element of the
// first. Only the Strided walk reads `index`; its entries are element offsets, which the gather's
// scale of 4 turns into bytes.
template <Walk W>
[[gnu::always_inline]] inline __m256 lanes(const float* p, __m256i index) {
  if constexpr (W == Walk::Contiguous)
    return _mm256_loadu_ps(p);
  else if constexpr (W == Walk::Broadcast)
    return _mm256_broadcast_ss(p);
  else
    return _mm256_i32gather_ps(p, index, 4);
}

// Blocks of Blocks * 8 outputs; returns how many outputs were written.
template <Walk WA, Walk WB, size_t Blocks>
size_t rows(float* out, size_t count, const float* a, int64_t a_step, int64_t a_red, const float* b, int64_t b_step,
            int64_t b_red, uint64_t reduction) {
  constexpr size_t kWidth = Blocks * 8;
  const __m256i ramp = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The lane offsets are 32-bit products: a step of 3 gives 0, 3, 6 up to 21. The caller must
  // therefore keep the steps small enough, or the lanes would wrap to wrong addresses.
  const __m256i ia = _mm256_mullo_epi32(ramp, _mm256_set1_epi32(static_cast<int>(a_step)));
  const __m256i ib = _mm256_mullo_epi32(ramp, _mm256_set1_epi32(static_cast<int>(b_step)));
  size_t j = 0;
  // Only whole blocks are taken, and the caller finishes the rest. With Blocks = 8 and count =
  // 100, one pass writes 64 outputs and 64 is returned.
  for (; j + kWidth <= count; j += kWidth) {
    const float* pa = a + static_cast<int64_t>(j) * a_step;
    const float* pb = b + static_cast<int64_t>(j) * b_step;
    __m256 sum[Blocks];
    // The sums start as the first product, not as zero plus it, so a lone product of -0.0 stays
    // -0.0 as in the scalar loop. This reads contracted index 0 unconditionally, hence the need
    // for reduction >= 1.
    for (size_t q = 0; q < Blocks; ++q)
      sum[q] = _mm256_mul_ps(lanes<WA>(pa + static_cast<int64_t>(8 * q) * a_step, ia),
                             lanes<WB>(pb + static_cast<int64_t>(8 * q) * b_step, ib));
    for (uint64_t r = 1; r < reduction; ++r) {
      pa += a_red;
      pb += b_red;
      // The new product goes first and the running sum second, the same order as the scalar loop's
      // `wrap_add(p, sum)`. For this instruction the order decides which NaN is returned when both
      // are NaN.
      for (size_t q = 0; q < Blocks; ++q)
        sum[q] = _mm256_add_ps(_mm256_mul_ps(lanes<WA>(pa + static_cast<int64_t>(8 * q) * a_step, ia),
                                             lanes<WB>(pb + static_cast<int64_t>(8 * q) * b_step, ib)),
                               sum[q]);
    }
    for (size_t q = 0; q < Blocks; ++q) _mm256_storeu_ps(out + j + 8 * q, sum[q]);
  }
  return j;
}

// Covers the run with ever narrower blocks and then single outputs. A count of 109 splits into 64,
// 32 and 8 outputs from the three `rows` calls and 5 from the scalar loop.
template <Walk WA, Walk WB>
void row(float* out, size_t count, const float* a, int64_t a_step, int64_t a_red, const float* b, int64_t b_step,
         int64_t b_red, uint64_t reduction) {
  size_t done = rows<WA, WB, 8>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
  // Each `rows` call counts from its own zero, so the output and both operands have to be moved
  // past the `done` outputs first.
  done += rows<WA, WB, 4>(out + done, count - done, a + static_cast<int64_t>(done) * a_step, a_step, a_red,
                          b + static_cast<int64_t>(done) * b_step, b_step, b_red, reduction);
  done += rows<WA, WB, 1>(out + done, count - done, a + static_cast<int64_t>(done) * a_step, a_step, a_red,
                          b + static_cast<int64_t>(done) * b_step, b_step, b_red, reduction);
  // Fewer than eight outputs are left. They start from the first product and add in the same order
  // as the lanes, so an output's bits do not depend on whether it falls in a block or here.
  for (size_t j = done; j < count; ++j) {
    const float* pa = a + static_cast<int64_t>(j) * a_step;
    const float* pb = b + static_cast<int64_t>(j) * b_step;
    float sum = *pa * *pb;
    for (uint64_t r = 1; r < reduction; ++r) {
      pa += a_red;
      pb += b_red;
      sum = *pa * *pb + sum;
    }
    out[j] = sum;
  }
}

// Second half of the dispatch: the walk of `a` is already a template argument, and the run-time
// step of `b` now picks its own.
template <Walk WA>
void row_b(float* out, size_t count, const float* a, int64_t a_step, int64_t a_red, const float* b, int64_t b_step,
           int64_t b_red, uint64_t reduction) {
  if (b_step == 0) return row<WA, Walk::Broadcast>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
  if (b_step == 1) return row<WA, Walk::Contiguous>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
  return row<WA, Walk::Strided>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
}

}  // namespace

// Turns the two run-time steps into template arguments once per run, so the inner loops carry no
// branch on the walk. Steps 0 and 1 get the cheap loads; every other step, negative ones included,
// gathers.
void tree_pair_row_f32(float* out, size_t count, const float* a, int64_t a_step, int64_t a_red, const float* b,
                       int64_t b_step, int64_t b_red, uint64_t reduction) {
  if (a_step == 0) return row_b<Walk::Broadcast>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
  if (a_step == 1) return row_b<Walk::Contiguous>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
  return row_b<Walk::Strided>(out, count, a, a_step, a_red, b, b_step, b_red, reduction);
}

}  // namespace tarnel_ep_cpu::kernels::einsum::avx2

namespace tarnel_ep_cpu::kernels::einsum::avx2 {
namespace {

// The register operations that `tile_rows` is instantiated with. Loads and stores are the
// unaligned forms, so callers may pass pointers to any float.
struct Lanes8 {
  using Reg = __m256;
  static constexpr size_t kLanes = 8;
  static Reg set1(float x) { return _mm256_set1_ps(x); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
};

}  // namespace

// Two rows of four registers: 8 sums, 4 loads and a broadcast in 16 registers.
void tree_pair_tile_f32(float* out, size_t ldo, size_t rows, size_t cols, const float* a, int64_t a_row,
                        int64_t a_red, const float* b, int64_t b_red, uint64_t reduction) {
  tile_body::tile_rows<Lanes8, 2, 4>(out, ldo, rows, cols, a, a_row, a_red, b, b_red, reduction);
}

}  // namespace tarnel_ep_cpu::kernels::einsum::avx2
