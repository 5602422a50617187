/*
 * Checks the operands of a MatMulNBits node and moves its float data into and out of f32.
 * check_operands serves execution with concrete extents and returns pointers to the accepted
 * tensors plus the row count, while static_shape_problem serves the claim check with partly known
 * shapes. Both go through the same per-input shape checks, so a mismatch reads the same in either
 * place. to_dense_compute_f32 and write_compute_f32 then handle the element types at the two ends
 * of the computation.
 */
#include "ep_cpu/kernels/matmul_nbits/operands.h"

#include <algorithm>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::list_text;

namespace {

bool is_float(DataType t) { return t == DataType::Float32 || t == DataType::Float16 || t == DataType::BFloat16; }

// Reports overflow as nullopt, since a wrapped product could equal the extent of a much smaller
// tensor and pass a shape check.
std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::string dims_text(std::span<const uint64_t> dims) { return list_text(dims); }

Result<void> require_float(const char* name, DataType t) {
  if (is_float(t)) return {};
  return std::unexpected(error(cat(name, " must have dtype Float32, Float16, or BFloat16, got ", t)));
}

Result<void> require_dtype(const char* name, DataType actual, DataType expected) {
  if (actual == expected) return {};
  return std::unexpected(error(cat(name, " must have dtype ", expected, ", got ", actual)));
}

std::unexpected<tarnel_ep_api::EpError> overflow(const std::string& what) {
  return std::unexpected(error(cat(what, " does not fit in 64 bits: overflow")));
}

// [rows x cols] or [rows, cols].
Result<void> require_flat_or_matrix(const char* name, std::span<const uint64_t> dims, uint64_t rows, uint64_t cols) {
  const std::optional<uint64_t> flat = mul(rows, cols);
  if (!flat) return overflow(cat(name, " element count ", rows, " x ", cols));
  // For 4 rows and 3 columns, [12] and [4, 3] pass, while [3, 4] and [2, 6] fail although they
  // hold as many elements.
  if ((dims.size() == 1 && dims[0] == *flat) || (dims.size() == 2 && dims[0] == rows && dims[1] == cols)) return {};
  return std::unexpected(
      error(cat(name, " must have shape [", *flat, "] or [", rows, ", ", cols, "], got ", dims_text(dims))));
}

Result<void> require_shape(const char* name, std::span<const uint64_t> dims, std::span<const uint64_t> want) {
  // Ranges of different length are unequal, so the rank is checked along with the extents.
  if (std::ranges::equal(dims, want)) return {};
  return std::unexpected(error(cat(name, " must have shape ", dims_text(want), ", got ", dims_text(dims))));
}

// The shape checks, one per input, on plain extents.
Result<uint64_t> check_a(const NBitsShape& s, std::span<const uint64_t> dims) {
  // Testing for an empty shape first keeps back() valid, and later lets check_operands drop the
  // last extent.
  if (dims.empty() || dims.back() != s.k) {
    return std::unexpected(error(cat("A must have rank >= 1 and last dimension K=", s.k, ", got ", dims_text(dims))));
  }
  // Leading extents multiply into the row count: [2, 3, K] gives 6, a plain [K] keeps 1, and a
  // zero extent gives 0 rows. The product is tested at each step, so an overflow is reported even
  // if a later extent is 0.
  uint64_t m = 1;
  for (size_t i = 0; i + 1 < dims.size(); ++i) {
    const std::optional<uint64_t> next = mul(m, dims[i]);
    if (!next) return overflow(cat("row count of A ", dims_text(dims)));
    m = *next;
  }
  // Tests just that rows x N fits; the product itself is dropped.
  if (!mul(m, s.n)) return overflow(cat("output element count ", m, " x ", s.n));
  return m;
}

Result<void> check_scales(const NBitsShape& s, std::span<const uint64_t> dims) {
  return require_flat_or_matrix("scales", dims, s.n, s.k_blocks());
}

Result<void> check_zero_points(const NBitsShape& s, std::span<const uint64_t> dims) {
  return require_flat_or_matrix("zero_points", dims, s.n, s.zp_row_bytes());
}

Result<void> check_g_idx(const NBitsShape& s, std::span<const uint64_t> dims) {
  // Accepts one index per real column or per padded column: with K = 40 in two blocks of 32, the
  // length may be 40 or 64.
  const uint64_t padded = s.block_size * s.k_blocks();
  if (dims.size() == 1 && (dims[0] == s.k || dims[0] == padded)) return {};
  return std::unexpected(error(cat("g_idx must have shape [", s.k, "] or [", padded, "], got ", dims_text(dims))));
}

Result<void> check_b(const NBitsShape& s, std::span<const uint64_t> dims) {
  const uint64_t want[] = {s.n, s.k_blocks(), s.blob_size()};
  // and_then multiplies by the blob size only if the first product fitted.
  if (!mul(want[0], want[1]).and_then([&](uint64_t v) { return mul(v, want[2]); })) {
    return overflow(cat("B element count ", dims_text(want)));
  }
  return require_shape("B", dims, want);
}

Result<void> check_bias(const NBitsShape& s, std::span<const uint64_t> dims) {
  const uint64_t want[] = {s.n};
  return require_shape("bias", dims, want);
}

}  // namespace

// Adds the operator name, so messages passed here leave it out; the two tensor count failures in
// check_operands bypass this and spell it themselves.
tarnel_ep_api::EpError error(std::string text) { return tarnel_ep_api::EpError::execution("MatMulNBits: " + text); }

// Stops at the first failure, so the order of the checks decides which message is given. The
// returned Operands point into inputs and outputs and must not outlive them.
Result<Operands> check_operands(const NBitsShape& s, std::span<const TensorView> inputs,
                                std::span<const TensorMut> outputs) {
  // Has to come before inputs[0] to inputs[2] are taken.
  if (inputs.size() < 3 || inputs.size() > 6) {
    return tarnel_ep_api::fail(cat("MatMulNBits: expected 3..=6 inputs, got ", inputs.size()));
  }
  if (outputs.empty()) return tarnel_ep_api::fail("MatMulNBits: expected at least 1 output(s), got 0");
  Operands op;
  op.a = &inputs[0];
  op.b = &inputs[1];
  op.scales = &inputs[2];
  // An absent optional input leaves a null pointer here, and its checks below are skipped.
  op.zero_points = optional_input(inputs, 3);
  op.g_idx = optional_input(inputs, 4);
  op.bias = optional_input(inputs, 5);
  op.y = &outputs[0];

  TARNEL_TRY(require_float("A", op.a->dtype));
  TARNEL_TRY(require_dtype("B", op.b->dtype, DataType::Uint8));
  TARNEL_TRY(require_float("scales", op.scales->dtype));
  TARNEL_TRY(require_float("Y", op.y->dtype));
  op.m = TARNEL_TRY(check_a(s, op.a->dims));
  // Y takes the leading extents of A with K replaced by N: A [2, 5, K] needs Y [2, 5, N], and A
  // [K] needs Y [N].
  std::vector<uint64_t> y_dims(op.a->dims.begin(), op.a->dims.end() - 1);
  y_dims.push_back(s.n);
  TARNEL_TRY(require_shape("Y", op.y->dims, y_dims));
  TARNEL_TRY(check_scales(s, op.scales->dims));
  if (op.zero_points) {
    TARNEL_TRY(require_dtype("zero_points", op.zero_points->dtype, DataType::Uint8));
    TARNEL_TRY(check_zero_points(s, op.zero_points->dims));
  }
  if (op.g_idx) {
    TARNEL_TRY(require_dtype("g_idx", op.g_idx->dtype, DataType::Int32));
    TARNEL_TRY(check_g_idx(s, op.g_idx->dims));
  }
  TARNEL_TRY(check_b(s, op.b->dims));
  if (op.bias) {
    TARNEL_TRY(require_float("bias", op.bias->dtype));
    TARNEL_TRY(check_bias(s, op.bias->dims));
  }
  return op;
}

Result<std::vector<float>> to_dense_compute_f32(const TensorView& view) {
  if (view.dtype == DataType::Float32) return to_dense_f32(view);
  if (view.dtype == DataType::Float16 || view.dtype == DataType::BFloat16) {
    dtype::DenseF32 d = TARNEL_TRY(dtype::to_dense_f32_widen("MatMulNBits", view));
    return std::move(d).into_vec();
  }
  // Reached by views that are none of the three float types, which check_operands already rejects
  // for A, scales and bias.
  return std::unexpected(error(cat("compute input must have dtype Float32, Float16, or BFloat16, got ", view.dtype)));
}

Result<void> write_compute_f32(const TensorMut& y, std::span<const float> values) {
  if (y.dtype == DataType::Float32) return write_dense_f32(y, values);
  // Whatever is not Float32 goes to the narrowing writer, so this relies on the dtype check of Y
  // having run before.
  return dtype::write_dense_f32_narrow("MatMulNBits", y, values);
}

// Returns the first problem that the known extents prove, or nothing, in which case check_operands
// still decides at execution.
std::optional<std::string> static_shape_problem(const NBitsShape& s,
                                                std::span<const std::vector<tarnel_ir::Dim>> shapes) {
  // Symbolic extents print as 0, the way static input shapes show them.
  auto extents = [&](size_t i) -> std::optional<std::vector<uint64_t>> {
    // An empty shape counts as unknown, so a rank-0 tensor raises no problem here.
    if (i >= shapes.size() || shapes[i].empty()) return std::nullopt;
    std::vector<uint64_t> v;
    for (const tarnel_ir::Dim& d : shapes[i]) v.push_back(d.as_static().value_or(0));
    return v;
  };
  auto fully_static = [&](size_t i) {
    // Checks that compare whole shapes need all extents, because the 0 put in for a symbolic one
    // would make a valid shape fail.
    return i < shapes.size() && !shapes[i].empty() &&
           std::ranges::all_of(shapes[i], [](const tarnel_ir::Dim& d) { return d.is_static(); });
  };
  auto problem = [](const Result<void>& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  // A is examined only when its last extent is known and differs from K. check_a then fails on
  // that extent before it multiplies the leading ones, so a 0 for an open extent shows up just in
  // the message: with K = 8, an open batch and 7 columns are printed as 0 and 7.
  if (auto a = extents(0); a && shapes[0].back().is_static() && a->back() != s.k) {
    if (Result<uint64_t> m = check_a(s, *a); !m) return m.error().message();
  }
  using Check = Result<void> (*)(const NBitsShape&, std::span<const uint64_t>);
  // Same order as the shape checks in check_operands, with B after the optional inputs, so a node
  // with several bad shapes names the same input first in both.
  const std::pair<size_t, Check> checks[] = {{2, check_scales}, {3, check_zero_points}, {4, check_g_idx},
                                             {1, check_b},      {5, check_bias}};
  for (const auto& [i, check] : checks) {
    if (!fully_static(i)) continue;
    if (auto p = problem(check(s, *extents(i)))) return p;
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
