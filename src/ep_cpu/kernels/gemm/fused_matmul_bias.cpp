/*
 * Computes a matrix product plus a bias, trying special routes before the general one. After the
 * Float64 case, execute tries a single-row 16-bit product, then a direct write into the output for
 * a row bias, and last a product in a temporary buffer. The f32 routes share prepack_, which
 * learns from set_constant_inputs which operands stay the same between calls.
 */
#include "ep_cpu/kernels/gemm/fused_matmul_bias.h"

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/gemm/bias_epilogue.h"
#include "ep_cpu/kernels/gemm/f64_product.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/matmul/decode_gemv.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::fused_matmul_bias {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::DataType;
using dtype::DenseF32;

namespace {

constexpr std::string_view kOp = "FusedMatMulBias";

Result<void> check_count(const TensorMut& out, size_t produced) {
  if (out.numel() == produced) return {};
  return tarnel_ep_api::fail(
      tarnel_ir::cat(kOp, ": output element count ", out.numel(), " does not match produced ", produced));
}

// A bias of rank 1 spanning the output's last axis: added row by row.
bool is_row_bias(const TensorView& bias, const TensorMut& out) {
  // The rank test must precede dims.back(), which needs at least one axis.
  return bias.rank() == 1 && out.rank() >= 1 && bias.dims[0] == out.dims.back();
}

}  // namespace

Result<std::unique_ptr<tarnel_ep_api::Kernel>> FusedMatMulBiasFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<FusedMatMulBiasKernel>();
}

// Missing mask entries count as not constant, so an empty mask marks neither operand.
void FusedMatMulBiasKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  prepack_.set_constant(0, !constant_mask.empty() && constant_mask[0]);
  prepack_.set_constant(1, constant_mask.size() > 1 && constant_mask[1]);
}

Result<void> FusedMatMulBiasKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts(kOp, 3, 3, inputs, outputs));
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView& bias = inputs[2];
  const TensorMut& out = outputs[0];
  const matmul::MatMulGeometry g = TARNEL_TRY(matmul::matmul_geometry(a.dims, b.dims));
  if (a.dtype == DataType::Float64 && b.dtype == DataType::Float64) {
    return f64_product::fused_product(kOp, a, b, bias, out, /*relu=*/false);
  }
  // An empty result means this case does not apply and the later routes decide; otherwise the row
  // holds the whole product in its own buffer.
  if (auto row = TARNEL_TRY(matmul::try_half_decode_gemv(prepack_, a, b, g))) {
    const DenseF32 dbias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, bias));
    TARNEL_TRY(check_count(out, row->size()));
    // The product is one row here, so a rank-1 bias of equal length is added directly; a bias of
    // {1} against 8 values has to be broadcast instead.
    if (bias.rank() == 1 && dbias.size() == row->size()) {
      bias_epilogue::add_rows<float>(*row, dbias.span());
    } else {
      TARNEL_TRY(bias_epilogue::add_broadcast<float>(*row, out.dims, dbias.span(), bias.dims));
    }
    return dtype::write_dense_f32_narrow(kOp, out, *row);
  }
  // Read before the remaining products, so that a bias of an unsupported type fails with the
  // output unwritten.
  const DenseF32 dbias = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, bias));
  const bool row_bias = is_row_bias(bias, out);
  if (row_bias && matmul::output_is_direct_f32_eligible(a, b, out) &&
      direct_f32_output(out, out.numel(), std::span<const TensorView>(&bias, 1))) {
    // Only an output of exactly the product's length is written: a longer one
    // would keep stale values past the product.
    TARNEL_TRY(check_count(out, g.output_len));
    const std::span<float> p(out.typed<float>(), out.numel());
    // Batch and row axes of A fold into one: A {2, 3, 4} times B {4, 5} gives 30 values, so 30 / 5
    // = 6 rows, and the first 6 * 4 = 24 values of A are used. N = 0 gives 0 rows and avoids the
    // division.
    const uint64_t rows = g.n > 0 ? g.output_len / g.n : 0;
    if (g.b_rank == 2 && prepack_.is_constant(1) && (g.m >= 2 || rows == 1) && g.output_len > 0) {
      // A constant 2-D weight, as MatMul runs it: every row of A meets the
      // weight's panel copy, and the bias is added by the product's own tasks.
      const DenseF32 da = TARNEL_TRY(prepack_.dense(0, a));
      const DenseF32 db = TARNEL_TRY(prepack_.dense(1, b));
      // dbias goes in with the product, so this route returns without add_rows; calling it as well
      // would add the bias twice.
      return matmul::gemm_constant_b(CpuBackend::auto_detect(), prepack_, da.span().first(rows * g.k), db.span(), p,
                                     rows, g.k, g.n, dbias.span());
    }
    const size_t written = TARNEL_TRY(matmul::matmul_dense_prepacked_into(a, b, prepack_, p));
    bias_epilogue::add_rows<float>(p.first(written), dbias.span());
    return {};
  }
  std::vector<float> p =
      TARNEL_TRY(matmul::matmul_dense_prepacked_with_backend(a, b, prepack_, CpuBackend::auto_detect()));
  // add_broadcast indexes p by out.dims, so this comparison has to come first.
  TARNEL_TRY(check_count(out, p.size()));
  if (row_bias) {
    bias_epilogue::add_rows<float>(p, dbias.span());
  } else {
    TARNEL_TRY(bias_epilogue::add_broadcast<float>(p, out.dims, dbias.span(), bias.dims));
  }
  return dtype::write_dense_f32_narrow(kOp, out, p);
}

}  // namespace tarnel_ep_cpu::kernels::fused_matmul_bias
