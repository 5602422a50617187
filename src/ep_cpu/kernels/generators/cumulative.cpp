/*
 * Computes running sums and products along one axis. execute_cumulative checks the inputs,
 * resolves the axis and picks the element type. cumulative_typed then scans a dense copy of the
 * input in place and writes it to the output. Scan supplies the accumulator type and the
 * conversions into and out of it.
 */
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/generators/sequence.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::sequence {

using tarnel_ir::bf16;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::f16;

namespace {

// The accumulator of an element type: f32 for the half types (never rounded
// between steps), unsigned arithmetic for the signed integers so they wrap.
template <class T>
struct Scan {
  using Acc = T;
  static Acc widen(T v) { return v; }
  static T narrow(Acc v) { return v; }
};
template <class H>
  requires(std::is_same_v<H, f16> || std::is_same_v<H, bf16>)
struct Scan<H> {
  using Acc = float;
  static float widen(H v) { return v.to_f32(); }
  static H narrow(float v) { return H::from_f32(v); }
};
// Overflow of a signed type is undefined in C++, while unsigned arithmetic is modular: INT32_MAX +
// 1 comes back as INT32_MIN after narrowing.
template <class I>
  requires(std::is_integral_v<I> && std::is_signed_v<I>)
struct Scan<I> {
  using Acc = std::make_unsigned_t<I>;
  static Acc widen(I v) { return static_cast<Acc>(v); }
  static I narrow(Acc v) { return static_cast<I>(v); }
};

// For [1, 2, 3] a sum gives [1, 3, 6], exclusive [0, 1, 3], reverse [6, 5, 3], and both together
// [5, 3, 0]. The whole input is copied before the output is written.
template <class T>
Result<void> cumulative_typed(const TensorView& x, const TensorMut& out, size_t axis, bool exclusive, bool reverse,
                              bool product) {
  using S = Scan<T>;
  using Acc = typename S::Acc;
  std::vector<T> v = TARNEL_TRY(dtype::read_strided<T>(x));
  // Splits the dims around the axis: [2, 3, 4] with axis 1 gives outer 2, len 3 and inner 4, so
  // neighbours along the axis lie 4 elements apart. Each of the 8 lines is scanned on its own,
  // from a fresh identity.
  uint64_t outer = 1, inner = 1;
  for (size_t a = 0; a < axis; ++a) outer *= x.dims[a];
  for (size_t a = axis + 1; a < x.rank(); ++a) inner *= x.dims[a];
  const uint64_t len = x.dims[axis];
  const Acc identity = product ? Acc(1) : Acc(0);
  for (uint64_t o = 0; o < outer && len > 0 && inner > 0; ++o) {
    T* block = v.data() + o * len * inner;
    for (uint64_t i = 0; i < inner; ++i) {
      Acc acc = identity;
      for (uint64_t step = 0; step < len; ++step) {
        T& e = block[(reverse ? len - 1 - step : step) * inner + i];
        // The element must be read before its slot is overwritten, since the scan works in place.
        const Acc value = S::widen(e);
        if (exclusive) {
          // Stores the total of the elements before this one, so the first slot visited receives
          // the identity.
          e = S::narrow(acc);
          acc = product ? Acc(acc * value) : Acc(acc + value);
        } else {
          acc = product ? Acc(acc * value) : Acc(acc + value);
          e = S::narrow(acc);
        }
      }
    }
  }
  return dtype::write_strided<T>(out, v);
}

}  // namespace

Result<void> execute_cumulative(std::string_view op, std::span<const TensorView> inputs,
                                std::span<const TensorMut> outputs, bool exclusive, bool reverse, bool product) {
  TARNEL_TRY(check_arity(op, inputs.size(), 2, 2, outputs.size()));
  const std::vector<int64_t> axis_values = TARNEL_TRY(to_dense_i64(inputs[1]));
  if (axis_values.size() != 1) return tarnel_ep_api::fail(cat(op, ": axis must contain exactly one element"));
  const TensorView& x = inputs[0];
  const int64_t rank = static_cast<int64_t>(x.rank());
  // A negative axis counts from the end: -1 with rank 3 is axis 2. A scalar input has no valid
  // axis, so it fails the range check.
  const int64_t axis = axis_values[0] < 0 ? axis_values[0] + rank : axis_values[0];
  if (axis < 0 || axis >= rank) return tarnel_ep_api::fail(cat(op, ": axis out of range"));
  const TensorMut& out = outputs[0];
  if (out.dtype != x.dtype) return tarnel_ep_api::fail(cat(op, ": output dtype must match input"));
  const size_t a = static_cast<size_t>(axis);
  // The output has the same type by now, so one switch covers both sides.
  switch (x.dtype) {
    case DataType::Float32: return cumulative_typed<float>(x, out, a, exclusive, reverse, product);
    case DataType::Float64: return cumulative_typed<double>(x, out, a, exclusive, reverse, product);
    case DataType::Float16: return cumulative_typed<f16>(x, out, a, exclusive, reverse, product);
    case DataType::BFloat16: return cumulative_typed<bf16>(x, out, a, exclusive, reverse, product);
    case DataType::Int32: return cumulative_typed<int32_t>(x, out, a, exclusive, reverse, product);
    case DataType::Int64: return cumulative_typed<int64_t>(x, out, a, exclusive, reverse, product);
    case DataType::Uint32: return cumulative_typed<uint32_t>(x, out, a, exclusive, reverse, product);
    case DataType::Uint64: return cumulative_typed<uint64_t>(x, out, a, exclusive, reverse, product);
    default: return tarnel_ep_api::fail(cat(op, ": unsupported dtype ", x.dtype));
  }
}

}  // namespace tarnel_ep_cpu::kernels::sequence
