/*
 * Supplies the kernel's error construction, input validation and row-major addressing. Failures
 * come back as values through fail, which puts the operator name in front of the message. The
 * offset routines guard the arithmetic but do not compare an index with its extent, so callers
 * still have to test the result against their buffer.
 */
#include "ep_cpu/kernels/compressed_sparse_attention/csa_common.h"

#include <cmath>
#include <limits>

#include "ep_cpu/kernels/quantize/block_dequant.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::compressed_sparse_attention {

using tarnel_ir::cat;

EpError error(std::string_view message) { return EpError::execution(cat(kOp, ": ", message)); }
EpError unsupported(std::string_view message) { return EpError::execution(cat(kOp, ": Unsupported: ", message)); }

std::string dims_text(std::span<const uint64_t> dims) { return tarnel_ir::list_text(dims); }

Result<void> require_dtype(std::string_view name, DataType actual, DataType expected) {
  if (actual != expected) return fail(cat(name, " must have dtype ", expected, ", got ", actual));
  return {};
}

Result<std::array<uint64_t, 3>> shape3(std::string_view name, std::span<const uint64_t> dims) {
  if (dims.size() != 3) return fail(cat(name, " must be rank 3, got shape ", dims_text(dims)));
  return std::array<uint64_t, 3>{dims[0], dims[1], dims[2]};
}

Result<std::array<uint64_t, 4>> shape4(std::string_view name, std::span<const uint64_t> dims) {
  if (dims.size() != 4) return fail(cat(name, " must be rank 4, got shape ", dims_text(dims)));
  return std::array<uint64_t, 4>{dims[0], dims[1], dims[2], dims[3]};
}

Result<void> require_finite(std::string_view name, std::span<const float> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // The reported index is the flat position in the span, not a per-axis coordinate.
    if (!std::isfinite(values[i])) return fail(cat(name, "[", i, "] must be finite, got ", block_dequant::plain_decimal(values[i])));
  }
  return {};
}

Result<uint64_t> checked_position(int64_t value, std::string_view name) {
  // An int64_t cannot exceed the upper limit named in the message, so testing the sign is enough
  // for a lossless conversion.
  if (value < 0) return fail(cat(name, " must be non-negative and <= isize::MAX, got ", value));
  return static_cast<uint64_t>(value);
}

Result<uint64_t> flat3(std::array<uint64_t, 3> x, uint64_t d1, uint64_t d2, std::string_view name) {
  uint64_t o = 0;
  // Computes (x0 * d1 + x1) * d2 + x2; the outermost extent is not needed. Index {1, 2, 3} with d1
  // = 4 and d2 = 5 gives 6 * 5 + 3 = 33.
  if (__builtin_mul_overflow(x[0], d1, &o) || __builtin_add_overflow(o, x[1], &o) ||
      __builtin_mul_overflow(o, d2, &o) || __builtin_add_overflow(o, x[2], &o)) {
    return fail(cat(name, " offset overflow"));
  }
  return o;
}

Result<uint64_t> flat4(std::array<uint64_t, 4> x, std::array<uint64_t, 3> d, std::string_view name) {
  // d holds the extents of axes 1 to 3. Index {1, 2, 3, 4} with d = {5, 6, 7} runs through 7 and
  // 45 to 319.
  uint64_t o = x[0];
  for (size_t i = 0; i < 3; ++i) {
    if (__builtin_mul_overflow(o, d[i], &o) || __builtin_add_overflow(o, x[i + 1], &o)) {
      return fail(cat(name, " offset overflow"));
    }
  }
  return o;
}

Result<float> dot(std::span<const float> left, uint64_t lo, std::span<const float> right, uint64_t ro, uint64_t n) {
  uint64_t le = 0, re = 0;
  // A wrapped end would look small and pass the size tests below, so overflow is ruled out first.
  // With n = 0 the result is 0, provided both starts lie within or just at the end of their spans.
  if (__builtin_add_overflow(lo, n, &le)) return fail("dot left end overflow");
  if (__builtin_add_overflow(ro, n, &re)) return fail("dot right end overflow");
  if (le > left.size()) return fail("dot left row is out of bounds");
  if (re > right.size()) return fail("dot right row is out of bounds");
  return dot_unchecked(left.data() + lo, right.data() + ro, n);
}

}  // namespace tarnel_ep_cpu::kernels::compressed_sparse_attention
