/*
 * Computes batched f32 matrix products, from tensor views or from spans that are already dense.
 * The view entry points derive the geometry, may let the half route answer first, widen both
 * operands to f32 and end in matmul_dense_into_with_backend. That function chooses between a
 * single GEMM, one tall GEMM over stacked A matrices and a batched GEMM driven by lists of matrix
 * numbers. The two eligibility tests stand apart: they tell a caller whether an output's memory
 * can be written directly while the inputs are still being read.
 */
#include "ep_cpu/kernels/matmul/dense_drivers.h"

#include <limits>

#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/half_route.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

namespace {

// Checks offset first, so that s.size() - offset cannot wrap and offset + len is never formed.
// With size 10 and offset 8, a len of 2 passes and a len of 3 faults.
template <class T>
std::span<T> slice(std::span<T> s, uint64_t offset, uint64_t len, const char* what) {
  if (offset > s.size() || len > s.size() - offset) {
    tarnel_ir::fault(tarnel_ir::cat("MatMul: ", what, " slice [", offset, ", +", len, ") beyond ", s.size()));
  }
  return s.subspan(offset, len);
}

struct ByteRange {
  uintptr_t start, end;
};

// Half-open range [start, end). An end that would wrap is held at the largest address; a wrapped
// end would lie below start and hide an overlap from the comparison in output_is_direct_eligible.
ByteRange range_of(const void* data, uint64_t byte_offset, uint64_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) + byte_offset;
  uintptr_t end = 0;
  if (__builtin_add_overflow(start, bytes, &end)) end = std::numeric_limits<uintptr_t>::max();
  return {start, end};
}

// Whether B is one matrix for every batch and A has a matrix of its own for
// each, laid out in batch order.
bool stacks_over_one_b(const MatMulGeometry& g) {
  // Both counts start at 1, so an operand without batch axes counts as one matrix. A batch shape
  // [4] against a B with none gives 4 and 1, which stacks; a B of batch shape [4] gives b_count 4
  // and does not.
  uint64_t a_count = 1, b_count = 1;
  for (uint64_t d : g.a_batch_shape) a_count *= d;
  for (uint64_t d : g.b_batch_shape) b_count *= d;
  return b_count == 1 && a_count == g.batch_count();
}

}  // namespace

Result<void> matmul_dense_into_with_backend(std::span<const float> a, std::span<const float> b,
                                            const MatMulGeometry& g, CpuBackend backend, std::span<float> out) {
  if (out.size() != g.output_len) {
    return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: output buffer length ", out.size(),
                                              " does not match result length ", g.output_len));
  }
  // Comes after the length check, so an empty result still needs an empty buffer, but the operands
  // go unread.
  if (out.empty()) return {};
  const uint64_t batches = g.batch_count();
  if (batches <= 1) return gemm_with_backend(backend, a, b, out, g.m, g.k, g.n);
  // Four batches with m = 3 become one product of 12 rows. With m = 1 on Simd the batches go to
  // the batched call below instead.
  if (stacks_over_one_b(g) && (g.m >= 2 || backend == CpuBackend::Generic)) {
    // Every batch reads the one B and A's matrices follow each other in batch
    // order, as do the outputs: the batch is one product of batches * m rows,
    // which packs B once instead of once per batch. Each output row's sums do
    // not depend on how many rows the product has (the single-row engine,
    // whose sums differ, is never chosen here), so the bits are those of the
    // per-batch products.
    return gemm_with_backend(backend, slice(a, 0, batches * g.a_matrix_len, "A"), slice(b, 0, g.b_matrix_len, "B"),
                             out, batches * g.m, g.k, g.n);
  }
  // One allocation holds two lists: A's matrix number for batch t at t, B's at batches + t. With 6
  // batches, slots 0 to 5 are A's and 6 to 11 are B's.
  std::vector<uint64_t> matrices(2 * batches);
  for_each_batch(g, [&](uint64_t t, uint64_t am, uint64_t bm) {
    matrices[t] = am;
    matrices[batches + t] = bm;
  });
  const std::span<const uint64_t> numbers(matrices);
  return gemm_batched_with_backend(backend, a, b, out, numbers.first(batches), numbers.subspan(batches), g.m, g.k,
                                   g.n);
}

Result<std::vector<float>> matmul_dense_impl_with_geom(DenseF32 a, DenseF32 b, const MatMulGeometry& g,
                                                       CpuBackend backend) {
  std::vector<float> out(g.output_len);
  TARNEL_TRY(matmul_dense_into_with_backend(a.span(), b.span(), g, backend, out));
  return out;
}

Result<std::vector<float>> matmul_dense_prepacked_with_backend(const TensorView& a, const TensorView& b,
                                                               const MatMulPrepack& prepack, CpuBackend backend) {
  const MatMulGeometry g = TARNEL_TRY(matmul_geometry(a.dims, b.dims));
  // Tried before the operands are made dense, so a product the half route takes costs no widening
  // here.
  if (auto half = TARNEL_TRY(try_matmul_half(a, b, g))) return std::move(*half);
  DenseF32 da = TARNEL_TRY(prepack.dense(0, a));
  DenseF32 db = TARNEL_TRY(prepack.dense(1, b));
  return matmul_dense_impl_with_geom(std::move(da), std::move(db), g, backend);
}

Result<size_t> matmul_dense_prepacked_into(const TensorView& a, const TensorView& b, const MatMulPrepack& prepack,
                                           std::span<float> out) {
  const CpuBackend backend = CpuBackend::auto_detect();
  const MatMulGeometry g = TARNEL_TRY(matmul_geometry(a.dims, b.dims));
  // Tested before the operands are widened, so a short buffer fails early. A longer one is cut to
  // output_len at the call below, which accepts only the exact length.
  if (out.size() < g.output_len) {
    return tarnel_ep_api::fail(tarnel_ir::cat("FusedMatMulBias direct: output buffer ", out.size(),
                                              " < result length ", g.output_len));
  }
  const DenseF32 da = TARNEL_TRY(prepack.dense(0, a));
  const DenseF32 db = TARNEL_TRY(prepack.dense(1, b));
  TARNEL_TRY(matmul_dense_into_with_backend(da.span(), db.span(), g, backend, out.first(g.output_len)));
  return static_cast<size_t>(g.output_len);
}

bool output_is_direct_f32_eligible(const TensorView& a, const TensorView& b, const TensorMut& out) {
  return out.dtype == tarnel_ir::DataType::Float32 && output_is_direct_eligible(a, b, out);
}

bool output_is_direct_eligible(const TensorView& a, const TensorView& b, const TensorMut& out) {
  if (out.device.device_type.kind != tarnel_ir::DeviceType::Cpu || !out.is_contiguous()) return false;
  const ByteRange o = range_of(out.data, out.byte_offset, out.byte_size());
  for (const TensorView* in : {&a, &b}) {
    // Addresses are compared only within one device.
    if (in->data == nullptr || in->device.device_type.kind != tarnel_ir::DeviceType::Cpu ||
        in->device.index != out.device.index) {
      continue;
    }
    const ByteRange r = range_of(in->data, in->byte_offset, in->byte_size());
    // Ranges that merely touch do not overlap: for an output at [100, 200), an input starting at
    // 200 passes and one starting at 199 with any bytes does not.
    if (r.start < o.end && r.end > o.start) return false;
  }
  return true;
}

Result<std::vector<float>> matmul_dense(const TensorView& a, const TensorView& b) {
  const MatMulGeometry g = TARNEL_TRY(matmul_geometry(a.dims, b.dims));
  if (auto half = TARNEL_TRY(try_matmul_half(a, b, g))) return std::move(*half);
  DenseF32 da = TARNEL_TRY(dtype::to_dense_f32_widen("MatMul", a));
  DenseF32 db = TARNEL_TRY(dtype::to_dense_f32_widen("MatMul", b));
  return matmul_dense_impl_with_geom(std::move(da), std::move(db), g, CpuBackend::auto_detect());
}

}  // namespace tarnel_ep_cpu::kernels::matmul
