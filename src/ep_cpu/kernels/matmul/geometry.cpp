/*
 * Derives the extents, batch strides and element counts of a matrix product from two operand
 * shapes. Both shapes are first brought to at least two axes, then split into batch axes and a
 * trailing matrix, and the batch parts are broadcast against each other. A shape error returns
 * before any geometry is handed out.
 */
#include "ep_cpu/kernels/matmul/geometry.h"

#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

uint64_t MatMulGeometry::batch_count() const {
  // Starting at 1 makes an empty batch shape count as one matrix; a zero extent gives 0 batches.
  uint64_t b = 1;
  for (uint64_t d : batch_shape) b *= d;
  return b;
}

tarnel_ep_api::Result<MatMulGeometry> matmul_geometry(std::span<const uint64_t> a_dims,
                                                      std::span<const uint64_t> b_dims) {
  if (a_dims.empty() || b_dims.empty()) return tarnel_ep_api::fail("MatMul: operands must be at least 1-D");
  std::vector<uint64_t> a, b;
  a.reserve(a_dims.size() + 1);
  b.reserve(b_dims.size() + 1);
  if (a_dims.size() == 1) a.push_back(1);
  a.insert(a.end(), a_dims.begin(), a_dims.end());
  b.insert(b.end(), b_dims.begin(), b_dims.end());
  if (b_dims.size() == 1) b.push_back(1);
  const uint64_t ak = a.back();
  const uint64_t bk = b[b.size() - 2];
  if (ak != bk) return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: inner dims disagree (", ak, " vs ", bk, ")"));
  // For A [5, 1, 2, 3] and B [4, 3, 6] the batch shape is [5, 4], m = 2, k = 3, n = 6 and
  // output_len = 20 * 12 = 240.
  MatMulGeometry g;
  g.a_batch_shape.assign(a.begin(), a.end() - 2);
  g.b_batch_shape.assign(b.begin(), b.end() - 2);
  g.batch_shape = TARNEL_TRY(tarnel_ir::broadcast_shapes(g.a_batch_shape, g.b_batch_shape));
  g.a_batch_strides = tarnel_ir::compute_contiguous_strides(g.a_batch_shape);
  g.b_batch_strides = tarnel_ir::compute_contiguous_strides(g.b_batch_shape);
  g.m = a[a.size() - 2];
  g.k = ak;
  g.n = b.back();
  g.a_matrix_len = g.m * g.k;
  g.b_matrix_len = g.k * g.n;
  g.c_matrix_len = g.m * g.n;
  g.b_rank = b.size();
  g.output_len = g.batch_count() * g.c_matrix_len;
  return g;
}

}  // namespace tarnel_ep_cpu::kernels::matmul
