/*
 * Executes a two-operand einsum that the plan has classified as a GEMM. execute_gemm views the
 * operands as batch-M-K and batch-K-N matrices and, when these collapse to strided matrices apart
 * from the output, multiplies them directly, first making dense copies where that pays. Otherwise
 * it builds dense f32 operands, multiplies, and writes the product in the output's axis order and
 * type. Temporaries come from the kernel's f32 scratch, and the returned route names the path
 * taken. execute_scalar_gemm instead computes integer and f64 products in their own type with the
 * contraction tree's helpers.
 */
#include <algorithm>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/einsum/row_bt.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/kernels/einsum/generic_native.h"
#include "ep_cpu/kernels/einsum/layouts.h"
#include "ep_cpu/kernels/einsum/routes.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ep_cpu/kernels/layout/transpose.h"
#include "ir/layout.h"
#include "ir/text.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ir::cat;
using tarnel_ir::einsum::EinsumContractionPlan;

namespace {

using i128 = __int128;

// The bytes a view can touch, [low, high); none when its element count
// overflows (the caller treats that as an overlap).
std::optional<std::pair<i128, i128>> byte_interval(const uint8_t* data, uint64_t byte_offset,
                                                   std::span<const uint64_t> dims, std::span<const uint64_t> strides,
                                                   uint64_t elem) {
  // A rank-0 view has no dims to multiply, so it counts as one element.
  uint64_t n = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  // An empty view touches nothing, and the interval {0, 0} intersects no real address range.
  // Leaving early also keeps dims[i] - 1 below from wrapping on a zero extent.
  if (n == 0) return std::pair<i128, i128>{0, 0};
  // Addresses and products are held in 128 bits, so large extents or negative strides cannot wrap
  // and hide an overlap.
  const i128 base = i128{reinterpret_cast<uintptr_t>(data)} + i128{byte_offset};
  i128 pos = 0, neg = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    // Each axis moves the far end up or the near end down, depending on its stride's sign. With
    // dims {3}, stride -2 and 4-byte elements, t is -4 and goes to neg, giving [base - 16, base +
    // 4).
    const i128 t = i128{dims[i] - 1} * i128{signed_stride(strides[i])};
    (t < 0 ? neg : pos) += t;
  }
  // The + 1 takes in the bytes of the highest element itself, since pos is only the offset at
  // which that element starts.
  return std::pair<i128, i128>{base + i128{elem} * neg, base + i128{elem} * (pos + 1)};
}

// Conservative test: true only costs the direct route, while a wrong false would let the product
// overwrite operands still being read. It compares whole address intervals, so two views
// interleaved in one buffer count as overlapping even if they share no element.
bool overlaps_output(const TensorView& in, const TensorMut& out) {
  const uint64_t ei = tarnel_ir::storage_bytes(in.dtype, 1), eo = tarnel_ir::storage_bytes(out.dtype, 1);
  // Differing element sizes, such as f16 inputs with an f32 output, are reported as an overlap
  // too, which sends the call to the route that goes through dense f32 values.
  if (ei != eo || ei == 0) return true;
  auto a = byte_interval(static_cast<const uint8_t*>(in.data), in.byte_offset, in.dims, in.strides, ei);
  auto b = byte_interval(static_cast<const uint8_t*>(out.data), out.byte_offset, out.dims, out.strides, eo);
  if (!a || !b) return true;
  // Both intervals are half open, so an output that starts exactly where an input ends does not
  // overlap it.
  return a->first < b->second && b->first < a->second;
}

// Reinterprets the bits without changing them: a negative stride keeps its two's complement
// pattern, which signed_stride turns back. The result borrows the storage of s, so the Layout
// behind it must outlive each view built on it.
std::span<const uint64_t> as_unsigned(std::span<const int64_t> s) {
  return {reinterpret_cast<const uint64_t*>(s.data()), s.size()};
}

// The view owns nothing. The callers keep the data, dims and strides alive in locals until the
// MatMul has returned.
TensorView f32_view(std::span<const float> data, std::span<const uint64_t> dims, std::span<const uint64_t> strides) {
  TensorView v;
  v.data = data.data();
  v.dims = dims;
  v.strides = strides;
  v.dtype = tarnel_ir::DataType::Float32;
  return v;
}

// Columns of one task's unit: whole registers of the vector rows.
constexpr uint64_t kRowBtUnit = 64;
// Bytes of B^T a task reads at least: below that the pool costs more than it saves.
constexpr uint64_t kRowBtTaskBytes = uint64_t{1} << 17;

// Single-row products against B stored as the rows of B^T (decode attention's
// scores against the cached keys): each output row read from B^T in place,
// with the bits the MatMul kernel gives these products after copying B into
// its own layout (one fused chain per column in k order). Taken only where
// those bits are known: the vector engine selected and no column in the
// engine's unfused tail (N a multiple of 8). False when not taken.
bool try_row_times_bt(const TensorView& in_a, const Layout& a3, const TensorView& in_b, const Layout& b3,
                      const TensorMut& out, const Layout& o3, std::span<const uint64_t> batch_extents) {
  const size_t nb = batch_extents.size();
  // Both operands and the output must have collapsed to the batch axes plus exactly two matrix
  // axes, because the code below indexes nb and nb + 1 directly.
  if (in_a.dtype != tarnel_ir::DataType::Float32 || a3.dims.size() != nb + 2 || b3.dims.size() != nb + 2 ||
      o3.dims.size() != nb + 2)
    return false;
  const uint64_t M = a3.dims[nb], K = a3.dims[nb + 1], N = b3.dims[nb + 1];
  if (M != 1 || K == 0 || N == 0 || N % 8 != 0) return false;
  // Along k both A's row and B^T's row must be adjacent floats; with K == 1 that stride is not
  // stepped, so its value does not matter. The output row must be adjacent too, and B's column
  // stride must not be negative because it becomes the unsigned ldb.
  if ((K > 1 && (a3.strides[nb + 1] != 1 || b3.strides[nb] != 1)) || o3.strides[nb + 1] != 1 || b3.strides[nb + 1] < 0)
    return false;
  if (!has_isa(IsaTier::Avx2) || CpuBackend::auto_detect() != CpuBackend::Simd) return false;
  uint64_t batches = 1;
  // A zero batch extent makes this 0; then there are no units to run and the function still
  // reports the product as done.
  for (uint64_t e : batch_extents) batches *= e;
  // Element offsets of each batch's row of A, B^T and the output row.
  std::vector<int64_t> offsets(3 * batches);
  std::vector<uint64_t> idx(nb);
  // Offsets are worked out once per batch up front, so a task that starts in the middle of the
  // unit range can look up its batch without decoding the index again.
  for (uint64_t t = 0; t < batches; ++t) {
    decode_row_major(t, batch_extents, idx);
    int64_t oa = 0, ob = 0, oc = 0;
    for (size_t i = 0; i < nb; ++i) {
      // An axis of extent 1 is broadcast: its offset stays put while the batch index moves on.
      // With batch extents {2, 3} and A dims {1, 3}, batch 4 decodes to (1, 1) and only the second
      // axis shifts A.
      const auto at = static_cast<int64_t>(idx[i]);
      if (a3.dims[i] != 1) oa += at * a3.strides[i];
      if (b3.dims[i] != 1) ob += at * b3.strides[i];
      if (o3.dims[i] != 1) oc += at * o3.strides[i];
    }
    offsets[3 * t] = oa;
    offsets[3 * t + 1] = ob;
    offsets[3 * t + 2] = oc;
  }
  const float* a = in_a.typed<float>();
  const float* b = in_b.typed<float>();
  float* c = out.typed<float>();
  // Column j of B is row j of B^T, so this is the distance in floats between two such rows.
  const auto ldb = static_cast<size_t>(b3.strides[nb + 1]);
  // The column count is rounded up to whole units, and a unit does not cross a batch. For N = 200
  // that is 4 units, of 64, 64, 64 and 8 columns.
  const uint64_t per_batch = (N + kRowBtUnit - 1) / kRowBtUnit, units = batches * per_batch;
  const uint64_t unit_bytes = kRowBtUnit * K * sizeof(float);
  // The second argument is the grain in units. With K = 64 a unit reads 64 * 64 * 4 = 16384 bytes,
  // so a task gets 8 units; with K = 4096 the division yields 0 and the max raises it to 1.
  task_runtime::for_each_range(units, static_cast<size_t>(std::max<uint64_t>(1, kRowBtTaskBytes / unit_bytes)),
                               [&](size_t first, size_t last) {
                                 for (size_t u = first; u < last; ++u) {
                                   // The modulo binds before the multiplication. With per_batch =
                                   // 4, unit 5 is batch 1, starting at column 64.
                                   const uint64_t t = u / per_batch, j0 = u % per_batch * kRowBtUnit;
                                   const uint64_t n = std::min(kRowBtUnit, N - j0);
                                   // B advances by whole rows of B^T (j0 * ldb) while the output
                                   // advances by j0 floats, so units write disjoint column ranges
                                   // of an output row.
                                   avx2::row_times_bt(a + offsets[3 * t], b + offsets[3 * t + 1] + j0 * ldb, ldb,
                                                      c + offsets[3 * t + 2] + j0, K, n);
                                 }
                               });
  return true;
}

// The transpose engine's order for a dense copy of Float32 input `i` whose
// layout `view` is strided; none where the view is dense already, the input
// empty or its layout no permutation of it, or, with `skip_constant`, the
// input constant.
std::optional<std::vector<uint64_t>> copy_order(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                                std::span<const TensorView> inputs, size_t i, const TensorView& view,
                                                std::span<const std::optional<size_t>> positions, bool skip_constant) {
  // Density is judged on the reordered view, not on the tensor as passed: a dense input read in
  // another axis order is strided here and qualifies for a copy.
  if (inputs[i].dtype != tarnel_ir::DataType::Float32 || inputs[i].numel() == 0 || view.is_contiguous() ||
      (skip_constant && kernel.input_is_constant(i)))
    return std::nullopt;
  return dense_axis_order(inputs[i], plan.operands[i], positions);
}

// Float16 operands whose right one is a strided view: the MatMul's half
// routes refuse it, and the MatMul widens both operands element by element,
// multiplies in f32 and narrows. The same is done here with the operands
// moved into the product's order by the transpose engine first, so the f32
// product, and its bits, are the MatMul's. False, with nothing written, where
// that is not the MatMul's route (a dense right operand, constant operands).
Result<bool> try_half_staged(const EinsumKernel& kernel, const EinsumShapePlan& plan, const EinsumContractionPlan& gemm,
                             std::span<const TensorView> inputs, const Layout& a3, const Layout& b3,
                             const TensorMut& vo) {
  // A right operand that is already dense in product order is left to the MatMul, as are constant
  // operands.
  if (inputs[0].dtype != tarnel_ir::DataType::Float16 || inputs[1].dtype != tarnel_ir::DataType::Float16 ||
      kernel.input_is_constant(0) || kernel.input_is_constant(1) || view_with(inputs[1], b3).is_contiguous())
    return false;
  const auto oa = dense_axis_order(inputs[0], plan.operands[0], gemm.a_positions);
  const auto ob = dense_axis_order(inputs[1], plan.operands[1], gemm.b_positions);
  const uint64_t na = inputs[0].numel(), nbv = inputs[1].numel(), nc = vo.numel();
  if (!oa || !ob || na == 0 || nbv == 0 || nc == 0) return false;
  // Two halves fit one f32 slot, rounded up. For na = 10 and nbv = 7 this is 5 slots, or 20 bytes,
  // enough for ten f16 values.
  const uint64_t halves = (std::max(na, nbv) + 1) / 2;  // f32 slots holding the larger f16 copy
  const std::vector<uint64_t> sa = tarnel_ir::compute_contiguous_strides(a3.dims),
                              sb = tarnel_ir::compute_contiguous_strides(b3.dims),
                              sc = tarnel_ir::compute_contiguous_strides(vo.dims);
  // The scratch holds wide A, wide B, the shared f16 staging area and the product, in that order.
  // With na = 6, nbv = 4 and nc = 6, halves is 3 and the parts start at floats 0, 6, 10 and 13,
  // for 19 in all.
  auto done = kernel.with_f32_scratch(na + nbv + halves + nc, [&](std::span<float> buffer) -> Result<void> {
    const std::span<float> fa = buffer.first(na), fb = buffer.subspan(na, nbv), fc = buffer.subspan(na + nbv + halves, nc);
    auto* half = reinterpret_cast<tarnel_ir::f16*>(buffer.data() + na + nbv);
    // Both operands pass through the same staging area, so A must be widened into fa before B is
    // permuted over it.
    permute_dense(inputs[0], *oa, reinterpret_cast<uint8_t*>(half));
    dtype::widen_f16_slice_into({half, na}, fa);
    permute_dense(inputs[1], *ob, reinterpret_cast<uint8_t*>(half));
    dtype::widen_f16_slice_into({half, nbv}, fb);
    const TensorView views[2] = {f32_view(fa, a3.dims, sa), f32_view(fb, b3.dims, sb)};
    TensorMut product;
    product.data = fc.data();
    product.dims = vo.dims;
    product.strides = sc;
    product.dtype = tarnel_ir::DataType::Float32;
    if (auto r = kernel.matmul().execute(views, std::span<const TensorMut>(&product, 1)); !r) return r;
    // The f32 product is dense in vo's collapsed shape; narrowing goes through vo, so the output's
    // own strides are honoured here.
    return dtype::write_dense_f32_narrow("Einsum", vo, fc);
  });
  if (!done) return std::unexpected(std::move(done).error());
  return true;
}

}  // namespace

// Expects at least two inputs and one output. Routes are tried from cheapest to most general, and
// each fast path must decline before it writes anything, because the next one starts again from
// the inputs.
Result<EinsumRoute> execute_gemm(const EinsumKernel& kernel, const EinsumShapePlan& plan,
                                 const EinsumContractionPlan& gemm, std::span<const TensorView> inputs,
                                 std::span<const TensorMut> outputs) {
  std::vector<std::vector<uint64_t>> dims;
  for (const TensorView& v : inputs) dims.emplace_back(v.dims.begin(), v.dims.end());
  auto geometry = plan.resolve_concrete_gemm_geometry(dims);
  if (!geometry)
    return std::unexpected(EpError::execution(
        cat("Einsum `", plan.equation, "` could not resolve GEMM geometry: ", geometry.error().message())));
  // Resolving succeeded, but these extents do not form a GEMM. The caller gets an error, since
  // this function has no other way to compute the result.
  if (!*geometry)
    return std::unexpected(EpError::execution(
        cat("Einsum `", plan.equation, "` canonical classification changed before GEMM execution")));
  const auto& geo = **geometry;
  auto a = ordered_operand_layout(inputs[0], plan.operands[0], gemm.a_positions);
  if (!a) return std::unexpected(std::move(a).error());
  auto b = ordered_operand_layout(inputs[1], plan.operands[1], gemm.b_positions);
  if (!b) return std::unexpected(std::move(b).error());
  const size_t nb = gemm.batch_axes.size(), nm = gemm.m_axes.size(), nk = gemm.k_axes.size(),
               nn = gemm.n_axes.size();
  // A becomes batch, M, K and B becomes batch, K, N, with each group of matrix axes merged into
  // one. If either result is empty, the scratch route below takes over.
  const std::optional<Layout> a3 = collapse_operand_layout(*a, nb, nm, nk);
  const std::optional<Layout> b3 = collapse_operand_layout(*b, nb, nk, nn);
  const TensorMut& out = outputs[0];
  std::optional<Layout> o3;
  {
    auto shape = canonical_output_shape(plan, gemm);
    auto strides = canonical_output_strides(plan, gemm.output_permutation, out);
    // A failure of either helper only leaves o3 empty here. The scratch route calls them again
    // where it needs them and returns the error then.
    if (shape && strides) o3 = collapse_operand_layout(Layout{*shape, *strides}, nb, nm, nn);
  }
  const bool overlap = std::ranges::any_of(inputs.first(2), [&](const TensorView& v) { return overlaps_output(v, out); });

  const std::vector<uint64_t> canon_perm(gemm.output_permutation.begin(), gemm.output_permutation.end());
  // The dense canonical product into a dense Float32 output in its own axis
  // order, through the transpose engine (whole rows and tiles).
  auto permute_into_out = [&](std::span<const float> product) -> Result<void> {
    auto shape = canonical_output_shape(plan, gemm);
    if (!shape) return std::unexpected(std::move(shape).error());
    const uint64_t bytes = product.size() * sizeof(float);
    // An empty product has nothing to move, so the transpose engine is not called with empty
    // spans.
    if (bytes != 0)
      transpose::permute_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(product.data()), bytes),
                               std::span<uint8_t>(out.bytes(), bytes), *shape, canon_perm, sizeof(float));
    return {};
  };
  // Dense here refers to the output's own axis order. The canonical batch, M, N order may still be
  // strided over the same memory.
  const bool dense_f32_out = out.dtype == tarnel_ir::DataType::Float32 && out.is_contiguous() && out.numel() > 0;

  if (!overlap && a3 && b3 && o3) {
    // Tried before any staging because it reads B^T in place, whereas the code below would first
    // copy a transposed B.
    if (try_row_times_bt(inputs[0], *a3, inputs[1], *b3, out, *o3, geo.batch_extents)) return EinsumRoute::GemmDirect;
    const TensorView va = view_with(inputs[0], *a3), vb = view_with(inputs[1], *b3);
    const TensorMut vo = view_with(out, o3->dims, as_unsigned(o3->strides));
    // The branch is entered on an error or on a finished product; a plain false falls through to
    // the f32 staging below.
    if (auto r = try_half_staged(kernel, plan, gemm, inputs, *a3, *b3, vo); !r || *r) {
      if (!r) return std::unexpected(std::move(r).error());
      return EinsumRoute::GemmDirect;
    }
    // Strided views the MatMul would copy element by element are made dense
    // here by the transpose engine instead (constant operands excepted: the
    // MatMul copies those once); it then multiplies the same matrices.
    const auto oa = copy_order(kernel, plan, inputs, 0, va, gemm.a_positions, true);
    const auto ob = copy_order(kernel, plan, inputs, 1, vb, gemm.b_positions, true);
    // The product order is strided over a dense output, so the MatMul writes to scratch and one
    // transpose moves the result. An output that is not dense itself gets no such stage, and the
    // MatMul writes through its strides.
    const bool stage_c = dense_f32_out && !vo.is_contiguous();
    if (!oa && !ob && !stage_c) {
      const TensorView views[2] = {va, vb};
      if (auto r = kernel.matmul().execute(views, std::span<const TensorMut>(&vo, 1)); !r)
        return std::unexpected(std::move(r).error());
      return EinsumRoute::GemmDirect;
    }
    // Parts that are not staged take no room. If only the output is staged with 24 elements, na
    // and nbv are 0 and the product starts at float 0.
    const uint64_t na = oa ? inputs[0].numel() : 0, nbv = ob ? inputs[1].numel() : 0, nc = stage_c ? out.numel() : 0;
    const std::vector<uint64_t> sa = tarnel_ir::compute_contiguous_strides(a3->dims),
                                sb = tarnel_ir::compute_contiguous_strides(b3->dims),
                                sc = tarnel_ir::compute_contiguous_strides(o3->dims);
    auto done = kernel.with_f32_scratch(na + nbv + nc, [&](std::span<float> buffer) -> Result<void> {
      TensorView ua = va, ub = vb;
      TensorMut uo = vo;
      if (oa) {
        permute_dense(inputs[0], *oa, reinterpret_cast<uint8_t*>(buffer.data()));
        ua = f32_view(buffer.first(na), a3->dims, sa);
      }
      if (ob) {
        permute_dense(inputs[1], *ob, reinterpret_cast<uint8_t*>(buffer.data() + na));
        ub = f32_view(buffer.subspan(na, nbv), b3->dims, sb);
      }
      if (stage_c) {
        // Only storage and strides change; dims and dtype stay those of vo. The byte offset
        // belonged to the caller's buffer and must be cleared for the scratch pointer.
        uo.data = buffer.data() + na + nbv;
        uo.byte_offset = 0;
        uo.strides = sc;
      }
      const TensorView views[2] = {ua, ub};
      if (auto r = kernel.matmul().execute(views, std::span<const TensorMut>(&uo, 1)); !r) return r;
      // The output is touched only after the MatMul has succeeded. Without the output stage the
      // product is already in place.
      return stage_c ? permute_into_out(buffer.subspan(na + nbv, nc)) : Result<void>{};
    });
    if (!done) return std::unexpected(std::move(done).error());
    // Staged copies still count as the direct route, since the matrices multiplied are the
    // collapsed ones.
    return EinsumRoute::GemmDirect;
  }

  // Dense f32 operands: borrowed where the layout is dense already, copied by
  // the transpose engine from a dense Float32 input, else widened.
  const TensorView la = view_with(inputs[0], *a), lb = view_with(inputs[1], *b);
  // Constant operands are copied as well here, because this route hands the MatMul dense operands
  // in every case.
  const auto oa = copy_order(kernel, plan, inputs, 0, la, gemm.a_positions, false);
  const auto ob = copy_order(kernel, plan, inputs, 1, lb, gemm.b_positions, false);
  dtype::DenseF32 da, db;
  if (!oa) {
    auto d = dtype::to_dense_f32_widen("Einsum", la);
    if (!d) return std::unexpected(std::move(d).error());
    da = std::move(*d);
  }
  if (!ob) {
    auto d = dtype::to_dense_f32_widen("Einsum", lb);
    if (!d) return std::unexpected(std::move(d).error());
    db = std::move(*d);
  }
  // The operands keep their own batch dims, so an extent of 1 stays 1 and is left for the MatMul
  // to broadcast, while the output shape uses the resolved batch extents.
  const std::vector<uint64_t> a2 = flattened_gemm_shape(std::span(a->dims).first(nb), geo.m, geo.k);
  const std::vector<uint64_t> b2 = flattened_gemm_shape(std::span(b->dims).first(nb), geo.k, geo.n);
  const std::vector<uint64_t> o2 = flattened_gemm_shape(geo.batch_extents, geo.m, geo.n);
  const std::vector<uint64_t> a2s = tarnel_ir::compute_contiguous_strides(a2),
                              b2s = tarnel_ir::compute_contiguous_strides(b2),
                              o2s = tarnel_ir::compute_contiguous_strides(o2);
  auto count = checked_numel("GEMM output", o2);
  if (!count) return std::unexpected(std::move(count).error());
  // The product goes straight into an output apart from the inputs whose
  // canonical layout is dense.
  const bool c_in_place =
      !overlap && o3 && dense_f32_out && view_with(out, o3->dims, as_unsigned(o3->strides)).is_contiguous();
  const uint64_t na = oa ? inputs[0].numel() : 0, nbv = ob ? inputs[1].numel() : 0, nc = c_in_place ? 0 : *count;
  uint64_t workspace = 0;
  // Each term is first held below 2^62, so nc + na + nbv stays under 3 * 2^62 and cannot wrap
  // before the checked additions. Widened copies held by da and db count towards the limit, though
  // they are not part of the scratch requested below.
  const bool overflow = *count >= (uint64_t{1} << 62) || na >= (uint64_t{1} << 62) || nbv >= (uint64_t{1} << 62) ||
                        __builtin_add_overflow(nc + na + nbv, da.is_borrowed() ? 0 : uint64_t{da.size()}, &workspace) ||
                        __builtin_add_overflow(workspace, db.is_borrowed() ? 0 : uint64_t{db.size()}, &workspace) ||
                        workspace >= (uint64_t{1} << 62);
  if (overflow) return std::unexpected(geometry_overflow(plan.equation, "GEMM workspace"));

  auto done = kernel.with_f32_scratch(nc + na + nbv, [&](std::span<float> buffer) -> Result<void> {
    // The product sits at the front of the scratch, followed by A and then B. With an in-place
    // product nc is 0 and A starts the buffer.
    if (oa) permute_dense(inputs[0], *oa, reinterpret_cast<uint8_t*>(buffer.data() + nc));
    if (ob) permute_dense(inputs[1], *ob, reinterpret_cast<uint8_t*>(buffer.data() + nc + na));
    const TensorView views[2] = {f32_view(oa ? buffer.subspan(nc, na) : da.span(), a2, a2s),
                                 f32_view(ob ? buffer.subspan(nc + na, nbv) : db.span(), b2, b2s)};
    // c_in_place established that the collapsed output is contiguous, so the dense strides of o2
    // address the same elements.
    TensorMut product = c_in_place ? view_with(out, o2, o2s) : TensorMut{};
    if (!c_in_place) {
      product.data = buffer.data();
      product.dims = o2;
      product.strides = o2s;
      product.dtype = tarnel_ir::DataType::Float32;
    }
    if (auto r = kernel.matmul().execute(views, std::span<const TensorMut>(&product, 1)); !r) return r;
    if (c_in_place) return {};
    const std::span<const float> values = buffer.first(nc);
    if (dense_f32_out) return permute_into_out(values);
    auto shape = canonical_output_shape(plan, gemm);
    if (!shape) return std::unexpected(std::move(shape).error());
    auto strides = canonical_output_strides(plan, gemm.output_permutation, out);
    if (!strides) return std::unexpected(std::move(strides).error());
    // Reached for outputs that are strided, empty or not Float32: the values are converted and
    // stored through the output's strides in canonical order.
    return dtype::write_dense_f32_narrow("Einsum", view_with(out, *shape, as_unsigned(*strides)), values);
  });
  if (!done) return std::unexpected(std::move(done).error());
  return EinsumRoute::GemmScratch;
}

namespace {

// One pairwise contraction step of the tree machinery, in T itself.
template <class T>
Result<void> scalar_gemm_typed(const EinsumShapePlan& plan, const EinsumContractionPlan& gemm,
                               std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  auto leaf_a = prepare_tree_leaf<T>(plan.equation, inputs[0], plan.operands[0]);
  if (!leaf_a) return std::unexpected(std::move(leaf_a).error());
  auto leaf_b = prepare_tree_leaf<T>(plan.equation, inputs[1], plan.operands[1]);
  if (!leaf_b) return std::unexpected(std::move(leaf_b).error());
  // Kept axes come first (batch, M, N) and the summed K axes last, so a single cut at kept
  // separates them. For bmk,bkn->bmn the list is b, m, n, k and kept is 3.
  std::vector<EinsumAxis> all = gemm.batch_axes;
  all.insert(all.end(), gemm.m_axes.begin(), gemm.m_axes.end());
  all.insert(all.end(), gemm.n_axes.begin(), gemm.n_axes.end());
  const size_t kept = all.size();
  all.insert(all.end(), gemm.k_axes.begin(), gemm.k_axes.end());
  auto extents = axes_shape(plan, all);
  if (!extents) return std::unexpected(std::move(extents).error());
  // With no kept axes, as in a dot product, the count stays 1 and the root holds a single
  // accumulator.
  uint64_t count = 1;
  for (size_t a = 0; a < kept; ++a)
    if (__builtin_mul_overflow(count, (*extents)[a], &count))
      return std::unexpected(EpError::execution("Einsum scalar GEMM output element count overflowed"));
  DenseTreeValue<TreeAcc<T>> root;
  root.axes.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(kept));
  root.extents.assign(extents->begin(), extents->begin() + static_cast<ptrdiff_t>(kept));
  // An allocation failure is turned into an error result instead of an exception that leaves the
  // kernel. The accumulators start value-initialized, ready for summing.
  if (auto filled = tarnel_ir::try_alloc([&] { root.data.assign(count, TreeAcc<T>{}); }); !filled) {
    uint64_t bytes = 0;
    // The byte count serves only the message, so it saturates instead of wrapping to a
    // misleadingly small number.
    if (__builtin_mul_overflow(count, uint64_t{sizeof(T)}, &bytes)) bytes = UINT64_MAX;
    return std::unexpected(EpError::execution(
        cat("Einsum could not reserve ", bytes, " bytes of typed temporary workspace: ", filled.error().what)));
  }
  const TreeValue<T> va{std::move(*leaf_a)}, vb{std::move(*leaf_b)};
  // Both accessors are prepared over the same full axis list, including axes that one operand
  // lacks, so that one set of loop indices drives both.
  auto acc_a = prepare_tree_accessor<T>(plan.equation, va, all, *extents);
  if (!acc_a) return std::unexpected(std::move(acc_a).error());
  auto acc_b = prepare_tree_accessor<T>(plan.equation, vb, all, *extents);
  if (!acc_b) return std::unexpected(std::move(acc_b).error());
  const TreeAccessor accessors[2] = {std::move(*acc_a), std::move(*acc_b)};
  // The first kept extents span the result's elements and the remaining ones the sum over K for
  // each of them.
  auto product = evaluate_tree_product<T>(root.data, std::span(*extents).first(kept),
                                          std::span(*extents).subspan(kept), accessors);
  if (!product) return product;
  std::vector<std::vector<uint64_t>> dims;
  for (const TensorView& v : inputs) dims.emplace_back(v.dims.begin(), v.dims.end());
  auto axis_extents = plan.resolve_concrete_axes(dims);
  if (!axis_extents)
    return std::unexpected(EpError::execution(cat("Einsum `", plan.equation, "` ", axis_extents.error().message())));
  const TreeKernelView view{plan.equation, plan, *axis_extents};
  // root is still in batch, M, N order; output_permutation brings it into the order the equation
  // asks for.
  return write_tree_output<T>(plan.equation, view, root, gemm.output_permutation, outputs);
}

}  // namespace

// The type of the first input selects the instantiation, and both operands are then prepared as
// that type. The kernel argument goes unused because neither the scratch nor the MatMul takes
// part.
Result<void> execute_scalar_gemm(const EinsumKernel&, const EinsumShapePlan& plan, const EinsumContractionPlan& gemm,
                                 std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  switch (inputs[0].dtype) {
    case tarnel_ir::DataType::Uint8: return scalar_gemm_typed<uint8_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Int8: return scalar_gemm_typed<int8_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Uint16: return scalar_gemm_typed<uint16_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Int16: return scalar_gemm_typed<int16_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Int32: return scalar_gemm_typed<int32_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Int64: return scalar_gemm_typed<int64_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Float64: return scalar_gemm_typed<double>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Uint32: return scalar_gemm_typed<uint32_t>(plan, gemm, inputs, outputs);
    case tarnel_ir::DataType::Uint64: return scalar_gemm_typed<uint64_t>(plan, gemm, inputs, outputs);
    // Float32 and Float16 have no case here and end in this error, so callers must send those
    // types to execute_gemm.
    default: return std::unexpected(dtype::unsupported_dtype("Einsum", inputs[0].dtype));
  }
}

}  // namespace tarnel_ep_cpu::kernels::einsum
