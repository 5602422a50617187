// Batch-broadcast geometry of one matrix product with NumPy semantics: a 1-D
// A [k] is promoted to [1, k] and a 1-D B [k] to [k, 1], the last two axes are
// the matrices, and all leading axes are batch axes that broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ep_api/error.h"

namespace tarnel_ep_cpu::kernels::matmul {

struct MatMulGeometry {
  std::vector<uint64_t> a_batch_shape;
  std::vector<uint64_t> b_batch_shape;
  std::vector<uint64_t> a_batch_strides;  // row-major, counted in whole matrices
  std::vector<uint64_t> b_batch_strides;
  std::vector<uint64_t> batch_shape;  // the output's leading extents
  uint64_t m = 0, k = 0, n = 0;
  uint64_t a_matrix_len = 0;  // m * k
  uint64_t b_matrix_len = 0;  // k * n
  uint64_t c_matrix_len = 0;  // m * n
  uint64_t b_rank = 0;        // after promotion
  uint64_t output_len = 0;    // product of batch_shape (1 when empty) * m * n

  uint64_t batch_count() const;
};

// Calls f(t, a_matrix, b_matrix) for every output batch t in row-major order
// of batch_shape (last axis fastest), with the A and B matrix numbers the
// batch reads: a batch axis of extent 1 in an operand always takes index 0.
template <class F>
void for_each_batch(const MatMulGeometry& g, F&& f) {
  const size_t rank = g.batch_shape.size();
  const uint64_t count = g.batch_count();
  std::vector<uint64_t> idx(rank, 0);
  const size_t a_off = rank - g.a_batch_shape.size();
  const size_t b_off = rank - g.b_batch_shape.size();
  for (uint64_t t = 0; t < count; ++t) {
    uint64_t am = 0, bm = 0;
    for (size_t i = 0; i < g.a_batch_shape.size(); ++i) {
      if (g.a_batch_shape[i] != 1) am += idx[a_off + i] * g.a_batch_strides[i];
    }
    for (size_t i = 0; i < g.b_batch_shape.size(); ++i) {
      if (g.b_batch_shape[i] != 1) bm += idx[b_off + i] * g.b_batch_strides[i];
    }
    f(t, am, bm);
    for (size_t ax = rank; ax-- > 0;) {
      if (++idx[ax] < g.batch_shape[ax]) break;
      idx[ax] = 0;
    }
  }
}

// "MatMul: operands must be at least 1-D", "MatMul: inner dims disagree
// ({a_k} vs {b_k})", or the IR broadcast error of the two batch shapes.
// Products are not checked for overflow.
tarnel_ep_api::Result<MatMulGeometry> matmul_geometry(std::span<const uint64_t> a_dims,
                                                      std::span<const uint64_t> b_dims);

}  // namespace tarnel_ep_cpu::kernels::matmul
