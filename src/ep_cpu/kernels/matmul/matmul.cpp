/*
 * Runs MatMul on the CPU by trying a chain of specialised routes from narrowest to most general,
 * and can compute several products that share one left operand in a single pass. A kernel that has
 * taken siblings receives their weights and outputs after its own, tries the joint product first
 * and otherwise runs each product separately through the single-product path. Constant flags have
 * to be set before siblings are taken, because grouping depends on them. Each kernel keeps its own
 * prepack, which the routes consult for constant operands.
 */
#include "ep_cpu/kernels/matmul/matmul.h"

#include <algorithm>
#include <array>
#include <limits>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul/decode_gemv.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/geometry.h"
#include "ep_cpu/kernels/matmul/half_route.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;

namespace {

uint64_t extent(int64_t d) { return d < 0 ? 0 : static_cast<uint64_t>(d); }

}  // namespace

// Counts two operations per multiply-add: [2, 3, 4] x [4, 5] gives 2 * 2 * 3 * 5 * 4 = 240. A 1-D
// A becomes a single row and a 1-D B a single column. Missing, scalar or incompatible shapes give
// no estimate; a negative extent counts as 0.
std::optional<uint64_t> matmul_flop_estimate(std::span<const std::vector<int64_t>> input_shapes) {
  if (input_shapes.size() < 2 || input_shapes[0].empty() || input_shapes[1].empty()) return std::nullopt;
  std::vector<uint64_t> a, b;
  if (input_shapes[0].size() == 1) a.push_back(1);
  for (int64_t d : input_shapes[0]) a.push_back(extent(d));
  for (int64_t d : input_shapes[1]) b.push_back(extent(d));
  if (input_shapes[1].size() == 1) b.push_back(1);
  if (a.back() != b[b.size() - 2]) return std::nullopt;
  uint64_t batch = 1;
  const size_t ab = a.size() - 2, bb = b.size() - 2;
  // Batch axes are matched from the right, a missing one counting as 1: [7, 1, 3, 4] x [5, 4, 2]
  // pairs 1 with 5, then 7 with nothing, for 35 batches.
  for (size_t i = 0; i < std::max(ab, bb); ++i) {
    const uint64_t x = i < ab ? a[ab - 1 - i] : 1;
    const uint64_t y = i < bb ? b[bb - 1 - i] : 1;
    uint64_t e;
    if (x == y || y == 1) {
      e = x;
    } else if (x == 1) {
      e = y;
    } else {
      return std::nullopt;
    }
    batch = sat_mul(batch, e);
  }
  const uint64_t m = a[a.size() - 2], k = a.back(), n = b.back();
  // A batch count of 0 is raised to 1 here, whereas a zero m, n or k still makes the estimate 0.
  return sat_mul(sat_mul(sat_mul(sat_mul(2, std::max<uint64_t>(batch, 1)), m), n), k);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MatMulFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>> input_shapes) const {
  return std::make_unique<MatMulKernel>(matmul_flop_estimate(input_shapes));
}

// A mask shorter than two entries leaves the uncovered operands non-constant.
void MatMulKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  prepack_.set_constant(0, !constant_mask.empty() && constant_mask[0]);
  prepack_.set_constant(1, constant_mask.size() > 1 && constant_mask[1]);
}

// Groups stay one level deep: neither side may already be taken, and the other may not lead a
// group. Both weights must be constant and this kernel's A must not be. The pointer is not owned,
// so the sibling must outlive this kernel. That both share the same A is not checked here; execute
// feeds inputs[0] to all of them.
bool MatMulKernel::take_sibling(tarnel_ep_api::Kernel& sibling) {
  auto* other = dynamic_cast<MatMulKernel*>(&sibling);
  if (!other || other == this || taken_ || other->taken_ || !other->siblings_.empty()) return false;
  if (!prepack_.is_constant(1) || prepack_.is_constant(0) || !other->prepack_.is_constant(1)) return false;
  siblings_.push_back(other);
  other->taken_ = true;
  return true;
}

// Inputs are A, this kernel's B, then one B per sibling in the order taken; two siblings mean 4
// inputs and 3 outputs.
Result<void> MatMulKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (siblings_.empty()) return execute_own(inputs, outputs);
  if (inputs.size() != 2 + siblings_.size() || outputs.size() != 1 + siblings_.size()) {
    return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: with ", siblings_.size(), " siblings, expected ",
                                              2 + siblings_.size(), " inputs and ", 1 + siblings_.size(),
                                              " outputs, got ", inputs.size(), " and ", outputs.size()));
  }
  if (TARNEL_TRY(execute_group(inputs, outputs))) return {};
  TARNEL_TRY(execute_own(inputs.first(2), outputs.first(1)));
  for (size_t s = 0; s < siblings_.size(); ++s) {
    const std::array<TensorView, 2> own{inputs[0], inputs[2 + s]};
    TARNEL_TRY(siblings_[s]->execute_own(own, outputs.subspan(1 + s, 1)));
  }
  return {};
}

// False means the group does not qualify and the caller computes every product separately; a
// failed validation or geometry is an error, not a fallback.
Result<bool> MatMulKernel::execute_group(std::span<const TensorView> inputs,
                                         std::span<const TensorMut> outputs) const {
  const CpuBackend backend = CpuBackend::auto_detect();
  const TensorView& a = inputs[0];
  if (backend == CpuBackend::Generic || a.dtype != tarnel_ir::DataType::Float32) return false;
  std::vector<ConstantBProduct> products;
  products.reserve(outputs.size());
  std::optional<DenseF32> da;
  size_t rows = 0, k = 0;
  for (size_t s = 0; s < outputs.size(); ++s) {
    const MatMulKernel& owner = s == 0 ? *this : *siblings_[s - 1];
    const TensorView& b = inputs[s == 0 ? 1 : 1 + s];
    const TensorMut& out = outputs[s];
    if (b.dtype != tarnel_ir::DataType::Float32 || !output_is_direct_f32_eligible(a, b, out)) return false;
    const MatMulGeometry g = TARNEL_TRY(matmul_geometry(a.dims, b.dims));
    // Every row of A against a 2-D weight: the route execute_own takes to
    // gemm_constant_b.
    if (g.b_rank != 2 || g.n == 0 || g.k == 0 || g.output_len % g.n != 0) return false;
    // Rows over all batches: A [2, 3, 4] with B [4, 5] has 30 output values, hence 6 rows.
    const size_t product_rows = g.output_len / g.n;
    if (!(g.m >= 2 || product_rows == 1) || (s > 0 && (product_rows != rows || g.k != k))) return false;
    TARNEL_TRY(out.validate());
    if (out.numel() != g.output_len) return false;
    // A is made dense once, for the first product; the check above holds later products to the
    // same rows and k, so they can reuse it.
    if (!da) {
      da = TARNEL_TRY(prepack_.dense(0, a));
      rows = product_rows;
      k = g.k;
    }
    const DenseF32 db = TARNEL_TRY(owner.prepack_.dense(1, b));
    // A constant f32 B is borrowed, so its span outlives `db`.
    if (!db.is_borrowed()) return false;
    products.push_back({&owner.prepack_, db.span(), {out.typed<float>(), out.numel()}, g.n});
  }
  return gemm_constant_b_group(backend, da->span().first(rows * k), products, rows, k);
}

Result<void> MatMulKernel::execute_own(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const CpuBackend backend = CpuBackend::auto_detect();
  if (inputs.size() != 2) {
    return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: expected 2..=2 inputs, got ", inputs.size()));
  }
  if (outputs.empty()) {
    return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: expected at least 1 output(s), got ", outputs.size()));
  }
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorMut& out = outputs[0];
  const MatMulGeometry g = TARNEL_TRY(matmul_geometry(a.dims, b.dims));

  // The order of the half routes matters: try_matmul_half accepts any contiguous pair of one
  // 16-bit type, so the more specific routes must come before it.
  if (auto y = TARNEL_TRY(try_half_decode_gemv(prepack_, a, b, g))) {
    return dtype::write_dense_f32_narrow("MatMul", out, *y);
  }
  // Narrows straight into the output; when only the output disqualifies it, the next route
  // computes the same product into an f32 buffer and narrows afterwards.
  if (TARNEL_TRY(try_half_constant_b_into(prepack_, a, b, g, out))) return {};
  if (auto y = TARNEL_TRY(try_half_constant_b(prepack_, a, b, g))) {
    return dtype::write_dense_f32_narrow("MatMul", out, *y);
  }
  if (TARNEL_TRY(try_matmul_f16_into(a, b, g, out))) return {};
  if (auto y = TARNEL_TRY(try_matmul_half(a, b, g))) {
    return dtype::write_dense_f32_narrow("MatMul", out, *y);
  }
  if (output_is_direct_f32_eligible(a, b, out)) {
    TARNEL_TRY(out.validate());
    const uint64_t count = out.numel();
    if (count != g.output_len) {
      return tarnel_ep_api::fail(tarnel_ir::cat("MatMul: output element count ", count,
                                                " does not match result length ", g.output_len));
    }
    // Leaving on an empty result comes after the count check, so a mismatched output is still
    // reported.
    if (count == 0) return {};
    const DenseF32 da = TARNEL_TRY(prepack_.dense(0, a));
    const DenseF32 db = TARNEL_TRY(prepack_.dense(1, b));
    const uint64_t rows = g.n > 0 ? g.output_len / g.n : 0;
    if (g.b_rank == 2 && prepack_.is_constant(1) && (g.m >= 2 || rows == 1)) {
      // A constant 2-D weight: every row of every batch of A meets the one
      // weight, whose panel copy stays in the caches between decode steps
      // where B itself would not, and spares the packing of every call.
      // (Single rows of several batches keep the single-row engine's bits
      // per batch on the batched driver.)
      return gemm_constant_b(backend, prepack_, da.span().first(rows * g.k), db.span(), {out.typed<float>(), count},
                             rows, g.k, g.n);
    }
    return matmul_dense_into_with_backend(da.span(), db.span(), g, backend, {out.typed<float>(), count});
  }
  // Reached when the output cannot take f32 results directly and no half route applied: the
  // product goes to a temporary f32 vector and is then converted to the output's type.
  const std::vector<float> y = TARNEL_TRY(matmul_dense_prepacked_with_backend(a, b, prepack_, backend));
  return dtype::write_dense_f32_narrow("MatMul", out, y);
}

}  // namespace tarnel_ep_cpu::kernels::matmul
