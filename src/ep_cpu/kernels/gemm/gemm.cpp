/*
 * Computes alpha * A * B + beta * C for 2-D operands, for one kernel or for a group that shares A.
 * With siblings, execute tries execute_group, which multiplies one A by several constant B in a
 * single call, and falls back to execute_own per kernel when that returns false. execute_own reads
 * C first, picks a double, 16-bit or f32 engine, then applies alpha and C unless the engine
 * already added C as a row. take_sibling builds the groups and asks which inputs are constant, so
 * set_constant_inputs has to run before it.
 */
#include "ep_cpu/kernels/gemm/gemm.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/gemm/f64_product.h"
#include "ep_cpu/kernels/gemm/product_output.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/matmul/decode_gemv.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/gemm_bt.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "ep_cpu/kernels/matmul/half_route.h"
#include "ep_cpu/kernels/matmul/weight_transpose.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::gemm {

using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using dtype::DenseF32;

namespace {

bool is_half(DataType t) { return t == DataType::Float16 || t == DataType::BFloat16; }

std::span<const uint16_t> half_values(const TensorView& v) { return {v.typed<uint16_t>(), v.numel()}; }

// C as the product reads it: its values and its strides broadcast to
// [M, N]. Read before the product, so that a C of the wrong type or shape
// fails the call with the output untouched.
template <class Values>
struct ReadC {
  Values values;
  // One step per axis of [M, N] into values; 0 repeats along that axis.
  std::vector<uint64_t> strides;
};

template <class Values>
Result<ReadC<Values>> read_c(const TensorView& c, size_t M, size_t N, Result<Values> values) {
  if (!values) return std::unexpected(std::move(values).error());
  const std::array<uint64_t, 2> target = {M, N};
  std::vector<uint64_t> strides = TARNEL_TRY(add::broadcast_effective_strides(c.dims, target));
  // Offsets into values are derived from c.dims, so a value count that differs could make them
  // point outside the buffer.
  if (values->size() != add::shape_numel(c.dims)) tarnel_ir::fault("Gemm: C's values do not match its shape");
  return ReadC<Values>{std::move(*values), std::move(strides)};
}

// Values per task below which the epilogue stays on the calling thread: a
// pass over fewer costs less than waking the pool.
constexpr size_t kEpilogueTaskValues = 32'768;

// Applies alpha (unless exactly 1) and then beta * C (unless beta is zero or
// C absent) to the product, in its own precision: p = alpha * p, then
// p = (c * beta) + p with the product rounded before the sum. One pass over
// whole rows, split by rows: a row of C is read in place (or its one value
// repeated), so the common bias row costs no offset walk per element, and no
// value depends on how the rows are split.
template <class T, class Values>
void scale_and_add_c(std::span<T> p, T alpha, T beta, const ReadC<Values>* c, size_t M, size_t N) {
  const bool scale = !(alpha == T(1));
  // The N == 0 exit also protects the division by N below.
  if ((!scale && c == nullptr) || M == 0 || N == 0) return;
  // For M = 2, N = 3: C {3} gives steps 0 and 1, C {2, 1} gives 1 and 0, C {2, 3} gives 3 and 1,
  // and a scalar gives 0 and 0.
  const uint64_t row_step = c ? c->strides[0] : 0, col_step = c ? c->strides[1] : 0;
  auto rows = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      T* row = p.data() + i * N;
      if (scale) {
        for (size_t j = 0; j < N; ++j) row[j] *= alpha;
      }
      if (c == nullptr) continue;
      const auto* cr = c->values.data() + i * row_step;
      if (col_step == 1) {
        for (size_t j = 0; j < N; ++j) row[j] = static_cast<T>(cr[j]) * beta + row[j];
      } else {
        for (size_t j = 0; j < N; ++j) {
          const T scaled = static_cast<T>(cr[j * col_step]) * beta;
          row[j] = scaled + row[j];
        }
      }
    }
  };
  // The grain is counted in rows: N = 100 gives 32768 / 100 + 1 = 328, and the + 1 keeps it above
  // 0 for rows wider than 32768 values.
  task_runtime::for_each_range(M, kEpilogueTaskValues / N + 1, rows);
}

// A bias row (C broadcast along the rows, alpha 1) is added by the packed
// engine's own tasks as they finish their columns: beta * C[j] rounded
// first, then added to the product, as scale_and_add_c would. Empty where C
// is no such row; `scaled` holds beta * C when beta is not 1.
std::span<const float> bias_row(const std::optional<ReadC<DenseF32>>& c, float alpha, float beta, size_t N,
                                std::vector<float>& scaled) {
  // alpha must be 1 because the engine adds the row to the unscaled product; strides of 0 and 1
  // mean that the same N values serve every row.
  if (!c || !(alpha == 1.0f) || c->strides[0] != 0 || c->strides[1] != 1 || N == 0) return {};
  const std::span<const float> cr = c->values.span();
  // The returned span points into c or into scaled, so both must outlive the product that uses it.
  if (beta == 1.0f) return cr.first(N);
  scaled.resize(N);
  for (size_t j = 0; j < N; ++j) scaled[j] = cr[j] * beta;
  return scaled;
}

}  // namespace

Result<std::unique_ptr<tarnel_ep_api::Kernel>> GemmFactory::create(const tarnel_ir::Node& node,
                                                                   std::span<const std::vector<int64_t>>) const {
  // A missing alpha or beta means 1 and a missing transA or transB means 0; a non-zero flag
  // transposes. The input count is kept so that a group's flat input list can be cut up per
  // kernel.
  return std::make_unique<GemmKernel>(args::float_attr(node, "alpha").value_or(1.0f),
                                      args::float_attr(node, "beta").value_or(1.0f),
                                      args::int_attr(node, "transA").value_or(0) != 0,
                                      args::int_attr(node, "transB").value_or(0) != 0, node.inputs.size());
}

void GemmKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  prepack_.set_constant(0, !constant_mask.empty() && constant_mask[0]);
  prepack_.set_constant(1, constant_mask.size() > 1 && constant_mask[1]);
}

// Adds another Gemm kernel to this one's group and marks it taken; a false return leaves both
// unchanged. The sibling is held by plain pointer, so it must outlive its use here.
bool GemmKernel::take_sibling(tarnel_ep_api::Kernel& sibling) {
  auto* other = dynamic_cast<GemmKernel*>(&sibling);
  // Groups are one level deep: a taken kernel can neither lead nor join again, and a kernel with
  // siblings of its own cannot be absorbed.
  if (!other || other == this || taken_ || other->taken_ || !other->siblings_.empty()) return false;
  if (!prepack_.is_constant(1) || prepack_.is_constant(0) || !other->prepack_.is_constant(1)) return false;
  // A is prepared once for the whole group, so both kernels must agree on transA.
  if (trans_a_ != other->trans_a_ || input_count_ < 2 || other->input_count_ < 2) return false;
  siblings_.push_back(other);
  other->taken_ = true;
  return true;
}

Result<void> GemmKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (siblings_.empty()) return execute_own(inputs, outputs);
  // The shared A appears once, followed by each kernel's remaining inputs: with counts 3, 3 and 2
  // the list is A, B0, C0, B1, C1, B2, so 3 + 2 + 1 = 6 inputs and 3 outputs.
  size_t expected = input_count_;
  for (const GemmKernel* s : siblings_) expected += s->input_count_ - 1;
  if (inputs.size() != expected || outputs.size() != 1 + siblings_.size()) {
    return tarnel_ep_api::fail(cat("Gemm: with ", siblings_.size(), " siblings, expected ", expected, " inputs and ",
                                   1 + siblings_.size(), " outputs, got ", inputs.size(), " and ", outputs.size()));
  }
  // False means the group call did not apply, and the fallback computes each output one kernel at
  // a time; an error ends the call.
  if (TARNEL_TRY(execute_group(inputs, outputs))) return {};
  TARNEL_TRY(execute_own(inputs.first(input_count_), outputs.first(1)));
  std::vector<TensorView> own;
  size_t next = input_count_;
  for (size_t s = 0; s < siblings_.size(); ++s) {
    const size_t rest = siblings_[s]->input_count_ - 1;
    own.assign({inputs[0]});
    own.insert(own.end(), inputs.begin() + static_cast<std::ptrdiff_t>(next),
               inputs.begin() + static_cast<std::ptrdiff_t>(next + rest));
    next += rest;
    TARNEL_TRY(siblings_[s]->execute_own(own, outputs.subspan(1 + s, 1)));
  }
  return {};
}

// Collects one product per kernel, then multiplies A by all of them in a single call. Members that
// do not fit return false before that call, leaving execute_own to handle them or report their
// error.
Result<bool> GemmKernel::execute_group(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const CpuBackend backend = CpuBackend::auto_detect();
  const TensorView& a = inputs[0];
  if (backend == CpuBackend::Generic || a.dtype != DataType::Float32 || a.rank() != 2) return false;
  const size_t M = trans_a_ ? a.dims[1] : a.dims[0], K = trans_a_ ? a.dims[0] : a.dims[1];
  // Empty products are left to execute_own, which fills in zeros when K is 0.
  if (M == 0 || K == 0) return false;
  const size_t count = outputs.size();
  std::vector<std::optional<ReadC<DenseF32>>> c_reads(count);
  // c_reads and scaled get their full size up front, so their elements stay in place while
  // products holds spans into their data.
  std::vector<std::vector<float>> scaled(count);
  std::vector<matmul::ConstantBProduct> products;
  products.reserve(count);
  size_t next = input_count_;
  for (size_t s = 0; s < count; ++s) {
    const GemmKernel& owner = s == 0 ? *this : *siblings_[s - 1];
    std::span<const TensorView> rest = inputs.subspan(1, input_count_ - 1);
    if (s > 0) {
      rest = inputs.subspan(next, owner.input_count_ - 1);
      next += owner.input_count_ - 1;
    }
    const TensorView& b = rest[0];
    if (b.dtype != DataType::Float32 || b.rank() != 2) return false;
    const size_t Kb = owner.trans_b_ ? b.dims[1] : b.dims[0], N = owner.trans_b_ ? b.dims[0] : b.dims[1];
    if (Kb != K || N == 0 || !direct_f32_output(outputs[s], static_cast<uint64_t>(M) * N, inputs)) return false;
    if (rest.size() > 1 && rest[1].data != nullptr && owner.beta_ != 0.0f)
      c_reads[s] = TARNEL_TRY(read_c<DenseF32>(rest[1], M, N, dtype::to_dense_f32_widen("Gemm", rest[1])));
    const DenseF32 db = TARNEL_TRY(owner.prepack_.dense(1, b));
    // A constant f32 B is borrowed, and its transposed copy kept, so either
    // outlives `db`.
    std::span<const float> rhs;
    if (!owner.trans_b_) {
      // An owned db would be freed at the end of this iteration while products still pointed at
      // it.
      if (!db.is_borrowed()) return false;
      rhs = db.span();
    } else if (auto cached = owner.prepack_.transposed_b(db.span(), N, K)) {
      rhs = *cached;
    } else {
      return false;
    }
    products.push_back({&owner.prepack_, rhs, {outputs[s].typed<float>(), M * N}, N,
                        bias_row(c_reads[s], owner.alpha_, owner.beta_, N, scaled[s])});
  }
  const DenseF32 da = TARNEL_TRY(prepack_.dense(0, a));
  std::vector<float> a_t;
  std::span<const float> lhs = da.span();
  if (trans_a_) lhs = a_t = weight_transpose::transpose_row_major(lhs, K, M);
  if (!matmul::gemm_constant_b_group(backend, lhs.first(M * K), products, M, K)) return false;
  for (size_t s = 0; s < count; ++s) {
    const GemmKernel& owner = s == 0 ? *this : *siblings_[s - 1];
    // A member with a row_add had its C added during the product, and bias_row gives one only when
    // alpha is 1, so nothing is left to apply.
    if (products[s].row_add.empty())
      scale_and_add_c<float>(products[s].c, owner.alpha_, owner.beta_, c_reads[s] ? &*c_reads[s] : nullptr, M,
                             products[s].n);
  }
  return true;
}

Result<void> GemmKernel::execute_own(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(args::check_counts("Gemm", 2, 3, inputs, outputs));
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  if (a.rank() != 2 || b.rank() != 2) {
    return tarnel_ep_api::fail(cat("Gemm: A and B must be 2-D, got ", args::dims_text(a.dims), " and ",
                                   args::dims_text(b.dims)));
  }
  const size_t M = trans_a_ ? a.dims[1] : a.dims[0], K = trans_a_ ? a.dims[0] : a.dims[1];
  const size_t Kb = trans_b_ ? b.dims[1] : b.dims[0], N = trans_b_ ? b.dims[0] : b.dims[1];
  if (K != Kb) return tarnel_ep_api::fail(cat("Gemm: inner dims disagree (", K, " vs ", Kb, ")"));
  if (a.dtype == DataType::Float64 && b.dtype == DataType::Float64) {
    return execute_f64(inputs, outputs[0], M, K, N);
  }
  // A C the node leaves out may still arrive as a view without data.
  const TensorView* c = inputs.size() == 3 && inputs[2].data != nullptr && beta_ != 0.0f ? &inputs[2] : nullptr;
  // c is null when beta is 0, so in that case neither the type nor the shape of C is checked.
  std::optional<ReadC<DenseF32>> c_read;
  if (c != nullptr) c_read = TARNEL_TRY(read_c<DenseF32>(*c, M, N, dtype::to_dense_f32_widen("Gemm", *c)));

  ProductOutput out(outputs[0], static_cast<uint64_t>(M) * N, inputs);
  const std::span<float> p = out.values();
  const DataType t = a.dtype;
  // Both operands need the same 16-bit type; a Float16 with a BFloat16 goes through the f32 route
  // below.
  const bool half = is_half(t) && b.dtype == t;
  size_t kn = 0;
  // The overflow test comes before the comparison, so numel is never held against a wrapped K * N.
  const bool b_is_kn = b.is_contiguous() && !__builtin_mul_overflow(K, N, &kn) && b.numel() == kn;
  bool done = false;
  if (half && !trans_a_ && M == 1 && b_is_kn && half_gemv::simd_available(t) && matmul::half_decode_gemv_enabled()) {
    TARNEL_TRY(b.validate());
    const DenseF32 x = TARNEL_TRY(prepack_.dense(0, a));
    // If the size differs, done stays false and the next route gets its turn.
    if (x.size() == K) {
      matmul::half_decode_gemv_dispatch(t, prepack_, b, x.span(), half_values(b), p, K, N, trans_b_);
      done = true;
    }
  }
  if (!done && half && a.is_contiguous() && b.is_contiguous()) {
    TARNEL_TRY(a.validate());
    TARNEL_TRY(b.validate());
    // With K = 0 no engine runs and these zeros are the product.
    std::fill(p.begin(), p.end(), 0.0f);
    if (K > 0 && !p.empty()) {
      if (!trans_a_ && !trans_b_) {
        if (!prepack_.is_constant(1) ||
            !matmul::half_gemm_tile_constant_b(prepack_, t, half_values(a), half_values(b), p, M, K, N)) {
          matmul::half_gemm_tile(t, half_values(a), half_values(b), p, M, K, N);
        }
      } else if (!trans_a_) {
        // The strided engine re-reads B^T column by column; a [K, N] copy
        // (kept across calls for a constant B) lets the tile engines run.
        std::vector<uint16_t> b_t;
        std::optional<std::span<const uint16_t>> bt;
        if (prepack_.is_constant(1) && weight_transpose::WEIGHT_TRANSPOSE_CACHE_ENABLED.load(std::memory_order_relaxed)) {
          bt = prepack_.transposed_b_half(half_values(b), N, K, t == DataType::BFloat16 ? 1 : 0);
        }
        // Only the kept copy lasts from call to call for its panels.
        const bool kept = bt.has_value();
        // b_t owns the copy and bt only views it; both last until the tile call has finished.
        if (!bt) bt = b_t = weight_transpose::transpose_row_major(half_values(b), N, K);
        if (!kept || !matmul::half_gemm_tile_constant_b(prepack_, t, half_values(a), *bt, p, M, K, N)) {
          matmul::half_gemm_tile(t, half_values(a), *bt, p, M, K, N);
        }
      } else {
        // Transposed A is read through strides instead of being copied: element (i, k) is a[k * M
        // + i], so the row step is 1 and the column step M. For a transposed B, (k, j) is b[j * K
        // + k], giving steps 1 and K.
        half_gemm::gemm(t, half_values(a), trans_a_ ? 1 : K, trans_a_ ? M : 1, half_values(b), trans_b_ ? 1 : N,
                        trans_b_ ? K : 1, p, M, K, N);
      }
    }
    done = true;
  }
  std::vector<float> scaled_row;
  std::span<const float> row_add;
  if (!done) {
    const CpuBackend backend = CpuBackend::auto_detect();
    const DenseF32 da = TARNEL_TRY(prepack_.dense(0, a));
    const DenseF32 db = TARNEL_TRY(prepack_.dense(1, b));
    // A sum over no terms is 0, so only beta * C is left for the final step to add.
    if (K == 0) {
      std::fill(p.begin(), p.end(), 0.0f);
    } else if (!p.empty()) {
      std::vector<float> a_t, b_t;
      std::span<const float> lhs = da.span(), rhs = db.span();
      if (trans_a_) lhs = a_t = weight_transpose::transpose_row_major(lhs, K, M);
      if (!trans_b_) {
        // row_add is set only next to engine calls that take it; the other routes leave it empty
        // so that the final step adds C.
        row_add = bias_row(c_read, alpha_, beta_, N, scaled_row);
        TARNEL_TRY(matmul::gemm_constant_b(backend, prepack_, lhs, rhs, p, M, K, N, row_add));
      } else if (auto cached = prepack_.transposed_b(rhs, N, K)) {
        row_add = bias_row(c_read, alpha_, beta_, N, scaled_row);
        TARNEL_TRY(matmul::gemm_constant_b(backend, prepack_, lhs, *cached, p, M, K, N, row_add));
      } else if (backend == CpuBackend::Simd) {
        // A fed B^T multiplies as stored, without a transposed copy per call.
        TARNEL_TRY(matmul::gemm_bt(lhs, rhs, p, M, K, N));
      } else {
        b_t = weight_transpose::transpose_row_major(rhs, N, K);
        TARNEL_TRY(matmul::gemm_with_backend(backend, lhs, b_t, p, M, K, N));
      }
    }
  }
  // Skipped when the engine already added the row, since C would otherwise count twice.
  if (row_add.empty()) scale_and_add_c<float>(p, alpha_, beta_, c_read ? &*c_read : nullptr, M, N);
  return out.finish("Gemm");
}

// Brings A and B into untransposed dense form in double, multiplies, and applies alpha and beta *
// C. The output is written last, so an error before that leaves it untouched.
Result<void> GemmKernel::execute_f64(std::span<const TensorView> inputs, const TensorMut& out, size_t M, size_t K,
                                     size_t N) const {
  const TensorView& a = inputs[0];
  const TensorView& b = inputs[1];
  const TensorView* c = inputs.size() == 3 && inputs[2].data != nullptr && beta_ != 0.0f ? &inputs[2] : nullptr;
  std::optional<ReadC<std::vector<double>>> c_read;
  if (c != nullptr) c_read = TARNEL_TRY(read_c<std::vector<double>>(*c, M, N, f64_product::read("Gemm", *c)));
  std::vector<double> da = TARNEL_TRY(f64_product::read("Gemm", a));
  std::vector<double> db = TARNEL_TRY(f64_product::read("Gemm", b));
  if (trans_a_) {
    std::vector<double> t(da.size());
    // For M = 2, K = 3 the stored A is [3, 2], and da[2] (k = 1, i = 0) moves to t[1].
    for (size_t k = 0; k < K; ++k)
      for (size_t i = 0; i < M; ++i) t[i * K + k] = da[k * M + i];
    da = std::move(t);
  }
  if (trans_b_) {
    std::vector<double> t(db.size());
    // B is stored as [N, K]: with N = 2, K = 3, db[3] (j = 1, k = 0) moves to t[1].
    for (size_t j = 0; j < N; ++j)
      for (size_t k = 0; k < K; ++k) t[k * N + j] = db[j * K + k];
    db = std::move(t);
  }
  std::vector<double> p(M * N);
  f64_product::gemm(da, db, p, M, K, N);
  scale_and_add_c<double>(std::span<double>(p), double(alpha_), double(beta_), c_read ? &*c_read : nullptr, M, N);
  if (out.numel() != p.size()) {
    return tarnel_ep_api::fail(cat("Gemm: output element count ", out.numel(), " does not match produced ", p.size()));
  }
  return f64_product::write("Gemm", out, p);
}

}  // namespace tarnel_ep_cpu::kernels::gemm
