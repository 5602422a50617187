// Double-precision products for the Float64 forms of Gemm, FusedGemm and
// FusedMatMulBias: the f32 engines would round every operand and partial sum
// to single precision, which a Float64 model does not expect.
//
// Each output value is 0 plus the products in ascending k, one rounding per
// multiply and per add, so the result does not depend on the split over
// threads.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/matmul/geometry.h"

namespace tarnel_ep_cpu::kernels::f64_product {

// C[M, N] = A[M, K] x B[K, N], all dense row-major; C is overwritten (K = 0
// zeroes it). Operands shorter than the shapes are a fault.
void gemm(std::span<const double> a, std::span<const double> b, std::span<double> c, size_t M, size_t K, size_t N);

// The batched matrix product of the geometry (batch broadcast, 1-D operands
// already promoted by it) in a new buffer of output_len values.
std::vector<double> matmul(std::span<const double> a, std::span<const double> b, const matmul::MatMulGeometry& g);

// A view as dense row-major doubles: Float64 copied, Float32, Float16 and
// BFloat16 widened exactly; any other type is unsupported_dtype(op).
tarnel_ep_api::Result<std::vector<double>> read(std::string_view op, const tarnel_ep_api::TensorView& view);

// Stores the values into a Float64 output; an output of another float type
// takes them through f32 (write_dense_f32_narrow and its errors).
tarnel_ep_api::Result<void> write(std::string_view op, const tarnel_ep_api::TensorMut& out,
                                  std::span<const double> values);

// The Float64 form of FusedGemm (relu) and FusedMatMulBias: the product in
// double, the output's element count checked ("{op}: output element count
// {} does not match produced {}"), the bias broadcast and added, then Relu.
tarnel_ep_api::Result<void> fused_product(std::string_view op, const tarnel_ep_api::TensorView& a,
                                          const tarnel_ep_api::TensorView& b, const tarnel_ep_api::TensorView& bias,
                                          const tarnel_ep_api::TensorMut& out, bool relu);

}  // namespace tarnel_ep_cpu::kernels::f64_product
