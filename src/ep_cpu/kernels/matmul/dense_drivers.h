// Batched f32 matrix-product drivers: walk the broadcast batch and run its
// products as one batched GEMM (each output matrix with the bits of its own
// gemm_with_backend call). Operands are dense row-major f32 at that point;
// views of other types are widened through the prepack or
// to_dense_f32_widen. Outputs hold the batch matrices one after another in
// row-major order of batch_shape, each m x n row-major. Broadcast batch axes
// pass the same operand matrix again, never a copy.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/matmul/geometry.h"
#include "ep_cpu/kernels/matmul/prepack.h"

namespace tarnel_ep_cpu::kernels::matmul {

// Writes all output_len values of out (never reads them). out.size() other
// than output_len is "MatMul: output buffer length {} does not match result
// length {}"; operands shorter than the geometry are a fault.
tarnel_ep_api::Result<void> matmul_dense_into_with_backend(std::span<const float> a, std::span<const float> b,
                                                           const MatMulGeometry& g, CpuBackend backend,
                                                           std::span<float> out);

// The product in a new buffer of output_len values.
tarnel_ep_api::Result<std::vector<float>> matmul_dense_impl_with_geom(DenseF32 a, DenseF32 b, const MatMulGeometry& g,
                                                                      CpuBackend backend);

// Geometry, the half route, then dense operands through the prepack.
tarnel_ep_api::Result<std::vector<float>> matmul_dense_prepacked_with_backend(const tarnel_ep_api::TensorView& a,
                                                                              const tarnel_ep_api::TensorView& b,
                                                                              const MatMulPrepack& prepack,
                                                                              CpuBackend backend);

// Writes the first output_len values of out (a longer buffer is fine, a
// shorter one is "FusedMatMulBias direct: output buffer {} < result length
// {}") on the auto-detected backend, half inputs widened through the prepack;
// returns output_len.
tarnel_ep_api::Result<size_t> matmul_dense_prepacked_into(const tarnel_ep_api::TensorView& a,
                                                          const tarnel_ep_api::TensorView& b,
                                                          const MatMulPrepack& prepack, std::span<float> out);

// True when out is a contiguous Float32 tensor on the CPU whose bytes overlap
// neither input (inputs without data or on another device never overlap).
bool output_is_direct_f32_eligible(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorView& b,
                                   const tarnel_ep_api::TensorMut& out);

// The same of a contiguous output of any type.
bool output_is_direct_eligible(const tarnel_ep_api::TensorView& a, const tarnel_ep_api::TensorView& b,
                               const tarnel_ep_api::TensorMut& out);

// Without a prepack: geometry, the half route, widened operands, the
// auto-detected backend.
tarnel_ep_api::Result<std::vector<float>> matmul_dense(const tarnel_ep_api::TensorView& a,
                                                       const tarnel_ep_api::TensorView& b);

}  // namespace tarnel_ep_cpu::kernels::matmul
