/*
 * Computes matrix products in double. fused_product derives the geometry, reads both operands into
 * dense buffers, runs matmul over the batches, then adds the bias and the optional Relu. matmul
 * hands each matrix pair to gemm, which splits the rows of C into blocks that run as separate
 * tasks. fused_product builds its result in its own buffers, so the output tensor is touched only
 * by the final write.
 */
#include "ep_cpu/kernels/gemm/f64_product.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/gemm/bias_epilogue.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::f64_product {

using tarnel_ep_api::Result;
using tarnel_ir::DataType;

namespace {

// Rows per task: a block of C rows stays in cache while B streams past it.
constexpr size_t kRowBlock = 16;

// Loops in i, k, j order, so the inner loop runs along one row of B and one row of C; the initial
// fill makes K = 0 give zeros.
void gemm_rows(const double* a, const double* b, double* c, size_t rows, size_t K, size_t N) {
  std::fill_n(c, rows * N, 0.0);
  for (size_t i = 0; i < rows; ++i) {
    double* ci = c + i * N;
    for (size_t k = 0; k < K; ++k) {
      const double aik = a[i * K + k];
      const double* bk = b + k * N;
      for (size_t j = 0; j < N; ++j) ci[j] += aik * bk[j];
    }
  }
}

}  // namespace

void gemm(std::span<const double> a, std::span<const double> b, std::span<double> c, size_t M, size_t K, size_t N) {
  if (a.size() < checked_mul(M, K) || b.size() < checked_mul(K, N) || c.size() < checked_mul(M, N)) {
    tarnel_ir::fault(tarnel_ir::cat("f64 gemm: operands too short for ", M, " x ", K, " x ", N));
  }
  if (M == 0 || N == 0) return;
  const size_t blocks = ceil_div(M, kRowBlock);
  general_for_work(blocks, work_of(M, K, N), [&](size_t t) {
    // With M = 40 there are 3 blocks, and the last starts at row 32 with 8 rows. Tasks write
    // disjoint rows of C, so they need no locking.
    const size_t r0 = t * kRowBlock, rows = std::min(kRowBlock, M - r0);
    gemm_rows(a.data() + r0 * K, b.data(), c.data() + r0 * N, rows, K, N);
  });
}

std::vector<double> matmul(std::span<const double> a, std::span<const double> b, const matmul::MatMulGeometry& g) {
  std::vector<double> out(g.output_len, 0.0);
  if (out.empty()) return out;
  matmul::for_each_batch(g, [&](uint64_t t, uint64_t am, uint64_t bm) {
    // Broadcasting shows only in am and bm: for A {2, 3, 4} and B {4, 5}, both batches use bm = 0
    // while t moves the output window by 15 values.
    gemm(a.subspan(am * g.a_matrix_len, g.a_matrix_len), b.subspan(bm * g.b_matrix_len, g.b_matrix_len),
         std::span<double>(out).subspan(t * g.c_matrix_len, g.c_matrix_len), g.m, g.k, g.n);
  });
  return out;
}

Result<std::vector<double>> read(std::string_view op, const tarnel_ep_api::TensorView& view) {
  if (view.dtype == DataType::Float64) return dtype::read_strided<double>(view);
  const dtype::DenseF32 f = TARNEL_TRY(dtype::to_dense_f32_widen(op, view));
  return std::vector<double>(f.begin(), f.end());
}

Result<void> write(std::string_view op, const tarnel_ep_api::TensorMut& out, std::span<const double> values) {
  if (out.dtype == DataType::Float64) return dtype::write_strided<double>(out, values);
  // Values are rounded to float here, and again by the call below if the output type is narrower.
  std::vector<float> narrowed(values.begin(), values.end());
  return dtype::write_dense_f32_narrow(op, out, narrowed);
}

Result<void> fused_product(std::string_view op, const tarnel_ep_api::TensorView& a,
                           const tarnel_ep_api::TensorView& b, const tarnel_ep_api::TensorView& bias,
                           const tarnel_ep_api::TensorMut& out, bool relu) {
  const matmul::MatMulGeometry g = TARNEL_TRY(matmul::matmul_geometry(a.dims, b.dims));
  const std::vector<double> da = TARNEL_TRY(read(op, a));
  const std::vector<double> db = TARNEL_TRY(read(op, b));
  std::vector<double> p = matmul(da, db, g);
  const std::vector<double> dbias = TARNEL_TRY(read(op, bias));
  // Must come before add_broadcast, which indexes p by out.dims. Only counts are compared, so an
  // output of {6} accepts a {2, 3} product and the bias then broadcasts to {6}.
  if (out.numel() != p.size()) {
    return tarnel_ep_api::fail(tarnel_ir::cat(op, ": output element count ", out.numel(), " does not match produced ",
                                              p.size()));
  }
  TARNEL_TRY(bias_epilogue::add_broadcast<double>(p, out.dims, dbias, bias.dims));
  if (relu) bias_epilogue::relu<double>(p);
  return write(op, out, p);
}

}  // namespace tarnel_ep_cpu::kernels::f64_product
