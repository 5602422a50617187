/*
 * Runs a matrix product, adds a broadcast bias and turns negatives into zero, in one of three
 * ways. Two Float64 operands go to the double route; otherwise the product is made in f32, either
 * straight in the output's memory or in a temporary buffer that is narrowed into the output at the
 * end. The direct way has no buffer to discard on failure, so its checks come first. prepack_
 * carries what set_constant_inputs learned about A and B into the products.
 */
#include "ep_cpu/kernels/gemm/fused_gemm.h"

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/gemm/bias_epilogue.h"
#include "ep_cpu/kernels/gemm/f64_product.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::fused_gemm {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;
using dtype::DenseF32;

Result<std::unique_ptr<tarnel_ep_api::Kernel>> FusedGemmFactory::create(const tarnel_ir::Node&,
                                                                        std::span<const std::vector<int64_t>>) const {
  return std::make_unique<FusedGemmKernel>();
}

// A mask shorter than two entries leaves the missing operands non-constant: {true} marks A only.
void FusedGemmKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  prepack_.set_constant(0, !constant_mask.empty() && constant_mask[0]);
  prepack_.set_constant(1, constant_mask.size() > 1 && constant_mask[1]);
}

Result<void> FusedGemmKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "FusedGemm";
  TARNEL_TRY(args::check_counts(kOp, 3, 3, inputs, outputs));
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& bias = inputs[2];
  const TensorMut& out = outputs[0];
  // Both operands must be Float64; a mixed pair continues on the f32 routes.
  if (a.dtype == DataType::Float64 && b.dtype == DataType::Float64) {
    return f64_product::fused_product(kOp, a, b, bias, out, /*relu=*/true);
  }
  const CpuBackend backend = CpuBackend::auto_detect();
  const matmul::MatMulGeometry g = TARNEL_TRY(matmul::matmul_geometry(a.dims, b.dims));
  if (direct_f32_output(out, g.output_len, inputs)) {
    // The bias is checked before the product lands in the output, so a
    // failing call leaves it untouched.
    const DenseF32 dbias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, bias));
    TARNEL_TRY(add::broadcast_effective_strides(bias.dims, out.dims));
    const DenseF32 da = TARNEL_TRY(prepack_.dense(0, a));
    const DenseF32 db = TARNEL_TRY(prepack_.dense(1, b));
    const std::span<float> p(out.typed<float>(), g.output_len);
    TARNEL_TRY(matmul::matmul_dense_into_with_backend(da.span(), db.span(), g, backend, p));
    // The same dims passed the stride check above, so a bad bias shape cannot surface here, after
    // the product has been written.
    TARNEL_TRY(bias_epilogue::add_broadcast<float>(p, out.dims, dbias.span(), bias.dims));
    bias_epilogue::relu<float>(p);
    return {};
  }
  std::vector<float> p = TARNEL_TRY(matmul::matmul_dense_prepacked_with_backend(a, b, prepack_, backend));
  const DenseF32 dbias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, bias));
  TARNEL_TRY(add::broadcast_effective_strides(bias.dims, out.dims));
  // add_broadcast walks out.dims while writing p, so the counts must agree before it runs.
  if (out.numel() != p.size()) {
    return tarnel_ep_api::fail(
        tarnel_ir::cat(kOp, ": output element count ", out.numel(), " does not match produced ", p.size()));
  }
  TARNEL_TRY(bias_epilogue::add_broadcast<float>(p, out.dims, dbias.span(), bias.dims));
  bias_epilogue::relu<float>(p);
  return dtype::write_dense_f32_narrow(kOp, out, p);
}

}  // namespace tarnel_ep_cpu::kernels::fused_gemm
