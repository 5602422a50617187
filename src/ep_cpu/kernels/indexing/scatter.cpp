/*
 * Copies a data tensor and overwrites or combines chosen elements with updates. Both kernels
 * validate shapes and dtypes, then resolve the whole index tensor into a list of element offsets
 * (nd_targets or element_targets) before any output is written, so a bad index leaves the output
 * as it was. scatter_into then picks the working memory, and apply walks the offsets in order,
 * calling scatter_combine when a reduction is set. The factories parse the reduction once, when
 * the kernel is created.
 */
#include "ep_cpu/kernels/indexing/scatter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::indexing {

using tarnel_ep_api::fail;
using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

// Marks the 16-bit float types, whose arithmetic and comparisons are done in float and converted
// back.
template <class T>
constexpr bool kHalf = std::is_same_v<T, f16> || std::is_same_v<T, bf16>;

template <class T>
T quiet_nan() {
  // Fixed bit patterns make the result independent of the sign and payload of the NaN that came
  // in.
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(0x7FC00000u);
  if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(0x7FF8000000000000ull);
  if constexpr (std::is_same_v<T, f16>) return f16::from_bits(0x7E00);
  if constexpr (std::is_same_v<T, bf16>) return bf16::from_bits(0x7FC0);
}

// Max and Min of two floats: NaN on either side gives the canonical NaN, equal
// values (also +0 against -0) give the update.
template <class F>
F float_extreme(bool max, F stored, F update) {
  // Tested first because comparisons with NaN are false: a stored NaN would otherwise be silently
  // replaced by the update.
  if (std::isnan(stored) || std::isnan(update)) return quiet_nan<F>();
  if (max) return stored > update ? stored : update;
  return stored < update ? stored : update;
}

// Wrapping arithmetic through 64-bit unsigned: the low bits of the sum and
// product are those of the two's-complement result.
template <class I>
I wrap_add(I a, I b) {
  // Unsigned overflow is defined where signed overflow is not. For 8-bit signed values, 127 + 1 is
  // 128 here and narrows to -128.
  return static_cast<I>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
template <class I>
I wrap_mul(I a, I b) {
  // Widening first also avoids promotion to int, in which the 16-bit unsigned product 65535 *
  // 65535 would overflow.
  return static_cast<I>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The empty visitor turns the dispatch into a type test; Bool does not pass it.
bool is_numeric(DataType t) {
  return elementwise::visit_numeric(t, [](auto) {});
}

// Reads and writes of the working values; Bool travels as bytes.
template <class T>
Result<std::vector<T>> read_values(const TensorView& view, DataType dtype) {
  return dtype::read_strided<T>(view, dtype);
}

template <class T>
Result<void> write_values(const TensorMut& out, const std::vector<T>& values, DataType dtype) {
  // T alone cannot tell Bool data from 8-bit unsigned data, so the dtype decides which writer is
  // used.
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (dtype == DataType::Bool) return write_dense_bytes(out, values);
  }
  return dtype::write_strided<T>(out, values);
}

// Calls f(T{}) for the storage type of `t`: the twelve numeric types, and
// uint8_t for Bool when `with_bool`. False for any other type.
template <class F>
bool visit_scatter_type(DataType t, bool with_bool, F&& f) {
  if (with_bool && t == DataType::Bool) {
    f(uint8_t{});
    return true;
  }
  return elementwise::visit_numeric(t, f);
}

// A view with a null data pointer does not qualify, which sends it down the copying path in
// scatter_into.
bool host_dense(const TensorView& v) {
  return v.is_contiguous() && v.backing.kind == tarnel_ep_api::TensorBacking::Kind::Host &&
         v.device.device_type.is_host_accessible() && v.data != nullptr;
}

// The data can be copied into the output and updated there: both dense on
// the host and either the same memory or apart.
bool in_output(const TensorView& data, const TensorMut& out) {
  if (!host_dense(data) || !host_dense(out.as_view())) return false;
  const auto a = reinterpret_cast<uintptr_t>(data.bytes()), b = reinterpret_cast<uintptr_t>(out.bytes());
  // Compares byte ranges: 40 bytes at address 100 and an output at 140 only touch and are
  // accepted, while an output at 120 overlaps in part and is refused.
  return a == b || a + data.byte_size() <= b || b + out.byte_size() <= a;
}

// Applies update group g (`slice` elements from updates[g * slice]) at
// element offset targets[g] of `w`, groups in order.
template <class T>
void apply(ScatterReduction red, T* w, const T* upd, std::span<const uint64_t> targets, uint64_t slice) {
  // Order matters when targets repeat: without a reduction the last group wins, and with one each
  // group combines with the result of those before it. Adding 2 and then 3 to a stored 1 at the
  // same target leaves 6.
  for (uint64_t g = 0; g < targets.size(); ++g) {
    T* target = w + targets[g];
    const T* src = upd + g * slice;
    if (red == ScatterReduction::None) {
      std::copy(src, src + slice, target);
    } else {
      for (uint64_t e = 0; e < slice; ++e) target[e] = scatter_combine<T>(red, target[e], src[e]);
    }
  }
}

// Every index has been checked into `targets` before this runs, so once the
// views pass their checks nothing can fail: dense operands are then copied
// straight into the output and updated there; any other layout is updated
// in a private copy written at the end.
template <class T>
Result<void> scatter_into(ScatterReduction red, const TensorView& data, const TensorView& updates,
                          const TensorMut& out, std::span<const uint64_t> targets, uint64_t slice) {
  const DataType dt = data.dtype;
  if (in_output(data, out)) {
    // The checks, and the read of the updates if they need one, come before the first write, so a
    // failure among them leaves the output untouched.
    TARNEL_TRY(data.validate());
    TARNEL_TRY(out.validate());
    std::vector<T> copy;
    const T* upd = nullptr;
    if (host_dense(updates)) {
      TARNEL_TRY(updates.validate());
      upd = updates.typed<T>();
    } else {
      copy = TARNEL_TRY(read_values<T>(updates, dt));
      upd = copy.data();
    }
    T* w = out.typed<T>();
    // When data and output share memory the values are already in place and the copy is skipped.
    if (w != data.typed<T>()) std::memmove(w, data.typed<T>(), data.byte_size());
    apply<T>(red, w, upd, targets, slice);
    return {};
  }
  // Here data and updates are both read in full before the output is written, so the layout or
  // overlap of the output cannot disturb them.
  std::vector<T> w = TARNEL_TRY(read_values<T>(data, dt));
  const std::vector<T> upd = TARNEL_TRY(read_values<T>(updates, dt));
  apply<T>(red, w.data(), upd.data(), targets, slice);
  return write_values<T>(out, w, dt);
}

// The element offset of each tuple's slice, every index checked.
Result<std::vector<uint64_t>> nd_targets(std::span<const int64_t> idx, std::span<const uint64_t> d, uint64_t k,
                                         uint64_t tuples) {
  // Strides cover the full data shape, while a tuple supplies just the first k coordinates; the
  // others count as 0, which is where the slice starts. For data [4,5,6] and the tuple (1,-1), the
  // offset is 1*30 + 4*6 = 54. With k = 0 every target is 0 and the slice is the whole tensor.
  const std::vector<uint64_t> st = contiguous(d);
  std::vector<uint64_t> targets(tuples);
  for (uint64_t t = 0; t < tuples; ++t) {
    uint64_t offset = 0;
    for (uint64_t j = 0; j < k; ++j) {
      const int64_t v = idx[t * k + j];
      const auto p = wrap_index(v, d[j]);
      if (!p) return fail(cat("ScatterND: index ", v, " out of range at tuple dimension ", j));
      offset += *p * st[j];
    }
    targets[t] = offset;
  }
  return targets;
}

// The element offset each update lands on: its own coordinates with the one
// along the axis replaced by its index, every index checked.
Result<std::vector<uint64_t>> element_targets(std::span<const int64_t> idx, std::span<const uint64_t> d,
                                              std::span<const uint64_t> q, uint64_t axis) {
  // Two sets of strides are needed: sq splits an update's position into coordinates, and st
  // rebuilds an offset in the data. With data [3,4], indices [2,2] and axis 0, n = 3 is (1,1); an
  // index of 2 replaces the first coordinate, giving 2*4 + 1 = 9. If an extent of q is 0, idx is
  // empty and no division by a zero stride occurs.
  const std::vector<uint64_t> st = contiguous(d);
  const std::vector<uint64_t> sq = contiguous(q);
  std::vector<uint64_t> targets(idx.size());
  for (uint64_t n = 0; n < idx.size(); ++n) {
    uint64_t rest = n, p = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      uint64_t c = rest / sq[i];
      rest %= sq[i];
      if (i == axis) {
        const auto v = wrap_index(idx[n], d[axis]);
        if (!v) return fail(cat("ScatterElements: index ", idx[n], " out of range at axis ", axis));
        c = *v;
      }
      p += c * st[i];
    }
    targets[n] = p;
  }
  return targets;
}

}  // namespace

// Combines one stored element with one update. Integers wrap on overflow, and 16-bit floats are
// computed in float and rounded back once per call, so repeated updates to one element round at
// each step.
template <class T>
T scatter_combine(ScatterReduction r, T stored, T update) {
  switch (r) {
    case ScatterReduction::None:
      return update;
    case ScatterReduction::Add:
      if constexpr (std::is_integral_v<T>) {
        return wrap_add(stored, update);
      } else if constexpr (kHalf<T>) {
        return T::from_f32(stored.to_f32() + update.to_f32());
      } else {
        return stored + update;
      }
    case ScatterReduction::Mul:
      if constexpr (std::is_integral_v<T>) {
        return wrap_mul(stored, update);
      } else if constexpr (kHalf<T>) {
        return T::from_f32(stored.to_f32() * update.to_f32());
      } else {
        return stored * update;
      }
    case ScatterReduction::Max:
    case ScatterReduction::Min: {
      const bool max = r == ScatterReduction::Max;
      if constexpr (std::is_integral_v<T>) {
        if (max) return stored > update ? stored : update;
        return stored < update ? stored : update;
      } else if constexpr (kHalf<T>) {
        const float v = float_extreme(max, stored.to_f32(), update.to_f32());
        // NaN is rebuilt from the pattern of T itself, so the result does not depend on how
        // from_f32 converts a NaN.
        return std::isnan(v) ? quiet_nan<T>() : T::from_f32(v);
      } else {
        return float_extreme(max, stored, update);
      }
    }
  }
  // Reached for an enum value outside the listed cases, which then acts like None.
  return update;
}

#define TARNEL_SCATTER_COMBINE(T) template T scatter_combine<T>(ScatterReduction, T, T);
// The template body lives in this source file, so other translation units can link just against
// the types instantiated here.
TARNEL_FOR_EACH_NUMERIC(TARNEL_SCATTER_COMBINE)
#undef TARNEL_SCATTER_COMBINE

Result<ScatterReduction> parse_scatter_reduction(std::string_view op, const tarnel_ir::Node& node) {
  const tarnel_ir::Attribute* a = node.attr("reduction");
  const auto text = a ? a->as_str() : std::nullopt;
  // A missing attribute, or one that is not a string, means plain overwriting. Names must match
  // exactly, including case; an unknown one makes kernel creation fail.
  if (!text) return ScatterReduction::None;
  if (*text == "none") return ScatterReduction::None;
  if (*text == "add") return ScatterReduction::Add;
  if (*text == "mul") return ScatterReduction::Mul;
  if (*text == "max") return ScatterReduction::Max;
  if (*text == "min") return ScatterReduction::Min;
  return fail(cat(op, ": unsupported reduction ", tarnel_ir::debug_quote(*text)));
}

Result<void> ScatterNDKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_counts("ScatterND", inputs.size(), 3, 3, outputs.size()));
  const TensorView &data = inputs[0], &idx = inputs[1], &upd = inputs[2];
  const TensorMut& out = outputs[0];
  // Bool is refused here even without a reduction, unlike in ScatterElements.
  if (!is_numeric(data.dtype)) return std::unexpected(dtype::unsupported_dtype("ScatterND", data.dtype));
  if (idx.dtype != DataType::Int64) return fail("ScatterND: indices must be Int64");
  if (upd.dtype != data.dtype || out.dtype != data.dtype) {
    return fail("ScatterND: data, updates, and output must share a dtype");
  }
  const uint64_t m = idx.dims.size();
  if (m == 0) return fail("ScatterND: indices must have rank at least 1");
  if (!std::ranges::equal(out.dims, data.dims)) return fail("ScatterND: output shape must match data");
  const uint64_t r = data.dims.size();
  const uint64_t k = idx.dims[m - 1];
  // Must come before want is built, because k is used there as an iterator offset into the data
  // dims.
  if (k > r) return fail(cat("ScatterND: index tuple length ", k, " exceeds data rank ", r));
  // The updates' shape is the indices' shape without the tuple axis, followed by the data dims
  // that the tuple leaves open. Data [4,5,6] with indices [3,2] needs updates [3,6], so tuples is
  // 3 and slice is 6. This match guarantees the tuples * slice elements that apply reads.
  std::vector<uint64_t> want(idx.dims.begin(), idx.dims.end() - 1);
  want.insert(want.end(), data.dims.begin() + static_cast<ptrdiff_t>(k), data.dims.end());
  if (!std::ranges::equal(upd.dims, want)) {
    return fail(cat("ScatterND: updates shape ", tarnel_ir::list_text(upd.dims), " must be ",
                    tarnel_ir::list_text(want)));
  }
  uint64_t tuples = 1, slice = 1;
  for (uint64_t i = 0; i + 1 < m; ++i) tuples *= idx.dims[i];
  for (uint64_t i = k; i < r; ++i) slice *= data.dims[i];
  const std::vector<int64_t> indices = TARNEL_TRY(to_dense_i64(idx));
  const std::vector<uint64_t> targets = TARNEL_TRY(nd_targets(indices, data.dims, k, tuples));
  // A default Result<void> means success, so the dtype check above is needed: an unsupported type
  // would skip the visitor and report success without writing.
  Result<void> result;
  visit_scatter_type(data.dtype, false, [&]<class T>(T) {
    result = scatter_into<T>(reduction_, data, upd, out, targets, slice);
  });
  return result;
}

Result<void> ScatterElementsKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_counts("ScatterElements", inputs.size(), 3, 3, outputs.size()));
  const TensorView &data = inputs[0], &idx = inputs[1], &upd = inputs[2];
  const TensorMut& out = outputs[0];
  // Bool data moves as bytes; there is no arithmetic to reduce it with.
  const bool bool_data = data.dtype == DataType::Bool && reduction_ == ScatterReduction::None;
  if (!bool_data && !is_numeric(data.dtype)) {
    return std::unexpected(dtype::unsupported_dtype("ScatterElements", data.dtype));
  }
  if (idx.dtype != DataType::Int64 && idx.dtype != DataType::Int32) {
    return fail("ScatterElements: indices must be Int64 or Int32");
  }
  if (upd.dtype != data.dtype || out.dtype != data.dtype) {
    return fail("ScatterElements: data, updates, and output must share a dtype");
  }
  const size_t r = data.dims.size();
  // With equal shapes, the update at position n belongs to the index at position n, which is how
  // apply pairs them.
  if (upd.dims.size() != idx.dims.size() || !std::ranges::equal(upd.dims, idx.dims) || r != idx.dims.size()) {
    return fail("ScatterElements: indices and updates must have equal rank and shape");
  }
  if (!std::ranges::equal(out.dims, data.dims)) return fail("ScatterElements: output shape must match data");
  const uint64_t a = TARNEL_TRY(normalize_axis("ScatterElements", axis_, r));
  for (size_t i = 0; i < r; ++i) {
    // element_targets range-checks just the coordinate on the axis; the others go into the offset
    // as they are and rely on this bound. Along the axis itself, indices may be longer than the
    // data, since their values are checked instead.
    if (i != a && idx.dims[i] > data.dims[i]) {
      return fail(cat("ScatterElements: indices dimension ", idx.dims[i], " exceeds data dimension ", data.dims[i],
                      " at axis ", i));
    }
  }
  const std::vector<int64_t> indices = TARNEL_TRY(to_dense_i64(idx));
  const std::vector<uint64_t> targets = TARNEL_TRY(element_targets(indices, data.dims, idx.dims, a));
  Result<void> result;
  // Bool gets this far only when nothing is to be reduced, so its bytes are copied and never
  // combined. The slice is 1 because each index places a single element.
  visit_scatter_type(data.dtype, true, [&]<class T>(T) {
    result = scatter_into<T>(reduction_, data, upd, out, targets, 1);
  });
  return result;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ScatterNDFactory::create(const tarnel_ir::Node& node,
                                                                        std::span<const std::vector<int64_t>>) const {
  const ScatterReduction r = TARNEL_TRY(parse_scatter_reduction("ScatterND", node));
  return std::make_unique<ScatterNDKernel>(r);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ScatterElementsFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // The axis is range-checked later, in execute, where the data rank is known; a bad reduction
  // already fails here.
  const int64_t axis = int_attr(node, "axis").value_or(0);
  const ScatterReduction r = TARNEL_TRY(parse_scatter_reduction("ScatterElements", node));
  return std::make_unique<ScatterElementsKernel>(axis, r);
}

}  // namespace tarnel_ep_cpu::kernels::indexing
