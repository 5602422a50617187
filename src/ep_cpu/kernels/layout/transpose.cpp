/*
 * Transposes a tensor by moving element bytes, or describes the result as a view with reordered
 * strides. The constructor converts and judges a given perm once; execute uses that result, or the
 * reversed axes if there is none, and then permutes directly between the buffers or through two
 * dense copies. view_outputs touches no data and answers nullopt for a perm that execute would
 * report as an error.
 */
#include "ep_cpu/kernels/layout/transpose.h"

#include <algorithm>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::transpose {

using tarnel_ir::cat;

namespace {

// The permutation as unsigned axes: the reversed axes without `perm`.
Axes effective_perm(const std::optional<std::vector<int64_t>>& perm, size_t rank) {
  // The length is perm's own, not the rank, so callers compare the two before indexing dims. A
  // negative entry turns into a huge unsigned value, which is_permutation refuses. Without perm,
  // rank 3 gives 2, 1, 0.
  Axes p(perm ? perm->size() : rank);
  for (size_t i = 0; i < p.size(); ++i) p[i] = perm ? static_cast<uint64_t>((*perm)[i]) : rank - 1 - i;
  return p;
}

// Every value below p.size() and none twice; marks on the stack up to rank 64.
bool is_permutation(std::span<const uint64_t> p) {
  // n values that are all below n and all different must cover every axis once. For 0, 2, 2 the
  // second 2 finds its bit set and fails. Testing v >= n first also keeps the shift below 64.
  const size_t n = p.size();
  if (n <= 64) {
    uint64_t seen = 0;
    for (uint64_t v : p) {
      if (v >= n || (seen >> v & 1)) return false;
      seen |= uint64_t{1} << v;
    }
    return true;
  }
  std::vector<bool> seen(n);
  for (uint64_t v : p) {
    if (v >= n || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

// [start, start + len) with the end saturating at the largest address.
bool overlaps(uintptr_t a, uint64_t a_len, uintptr_t b, uint64_t b_len) {
  const uintptr_t top = std::numeric_limits<uintptr_t>::max();
  const uintptr_t a_end = a_len > top - a ? top : a + a_len;
  const uintptr_t b_end = b_len > top - b ? top : b + b_len;
  // The ends are exclusive, so ranges that only touch are apart: [0, 8) and [8, 16) fail on 8 < 8.
  return a < b_end && b < a_end;
}

}  // namespace

// A constructor has no Result to return, so a bad perm is only recorded here and reported by
// execute.
TransposeKernel::TransposeKernel(std::optional<std::vector<int64_t>> perm) : perm_(std::move(perm)) {
  if (perm_) {
    given_perm_ = effective_perm(perm_, perm_->size());
    given_perm_valid_ = is_permutation(given_perm_.view());
  }
}

bool dense_disjoint_output(const TensorView& input, const TensorMut& output, uint64_t bytes) {
  if (!output.is_contiguous() || !output.device.device_type.is_host_accessible() || output.dtype != input.dtype) {
    return false;
  }
  const uint64_t width = tarnel_ir::element_width(output.dtype);
  uint64_t out_bytes = 0;
  // The output must hold exactly the bytes the engine will write; a size that overflows counts as
  // no match.
  if (__builtin_mul_overflow(output.numel(), width, &out_bytes) || out_bytes != bytes) return false;
  return !overlaps(reinterpret_cast<uintptr_t>(output.bytes()), bytes, reinterpret_cast<uintptr_t>(input.bytes()),
                   bytes);
}

Result<void> TransposeKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("Transpose", inputs.size(), 1, 1, outputs.size()));
  const TensorView& in = inputs[0];
  const TensorMut& out = outputs[0];
  const size_t rank = in.rank();
  // The cached validity only says that perm permutes its own length, so the rank has to be
  // compared separately before perm indexes the dims.
  if (perm_ && perm_->size() != rank) {
    return tarnel_ep_api::fail(cat("Transpose: perm rank ", perm_->size(), " != input rank ", rank));
  }
  Axes reversed;
  if (!perm_) reversed = effective_perm(perm_, rank);
  const Axes& perm = perm_ ? given_perm_ : reversed;
  if (perm_ && !given_perm_valid_) {
    return tarnel_ep_api::fail(
        cat("Transpose: perm ", tarnel_ir::list_text(perm.view()), " is not a permutation of 0..", rank));
  }
  if (out.dtype != in.dtype) {
    return tarnel_ep_api::fail(cat("Transpose: output dtype ", out.dtype, " must match input dtype ", in.dtype));
  }
  const uint64_t width = TARNEL_TRY(elem_size(in.dtype));
  uint64_t count = 1;
  for (uint64_t p : perm) count *= in.dims[p];
  // Nothing to move, but a malformed output is still reported.
  if (count == 0) return out.validate();
  const uint64_t bytes = count * width;
  if (in.is_contiguous() && in.device.device_type.is_host_accessible() && dense_disjoint_output(in, out, bytes)) {
    TARNEL_TRY(in.validate());
    TARNEL_TRY(out.validate());
    permute_bytes(std::span<const uint8_t>(in.bytes(), bytes), std::span<uint8_t>(out.bytes(), bytes), in.dims,
                  perm.view(), width);
    return {};
  }
  // The source is copied out in full before the output is written, so this path also serves an
  // output that overlaps the input, as well as strided layouts.
  const std::vector<uint8_t> src = TARNEL_TRY(to_dense_bytes(in));
  std::vector<uint8_t> dst(src.size());
  permute_bytes(src, dst, in.dims, perm.view(), width);
  return write_dense_bytes(out, dst);
}

std::optional<std::vector<tarnel_ep_api::OutputView>> TransposeKernel::view_outputs(
    std::span<const TensorView> inputs, std::span<const tarnel_ep_api::TensorMetadata>, size_t num_outputs) const {
  if (inputs.size() != 1 || num_outputs != 1) return std::nullopt;
  const TensorView& in = inputs[0];
  if (tarnel_ir::element_width(in.dtype) == 0 || in.strides.size() != in.dims.size()) return std::nullopt;
  const size_t rank = in.rank();
  if (perm_ && perm_->size() != rank) return std::nullopt;
  const Axes perm = effective_perm(perm_, rank);
  if (!is_permutation(perm.view())) return std::nullopt;
  tarnel_ep_api::OutputView view;
  // Only the order of the axes changes: dims [2, 3, 4] with strides [12, 4, 1] and perm 2, 0, 1
  // become dims [4, 2, 3] with strides [1, 12, 4]. The first element stays first, so the byte
  // offset carries over.
  for (uint64_t p : perm) {
    view.dims.push_back(in.dims[p]);
    view.strides.push_back(in.strides[p]);
  }
  view.input = 0;
  view.byte_offset = in.byte_offset;
  return std::vector<tarnel_ep_api::OutputView>{std::move(view)};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> TransposeFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  return std::make_unique<TransposeKernel>(ints_attr(node, "perm"));
}

}  // namespace tarnel_ep_cpu::kernels::transpose
