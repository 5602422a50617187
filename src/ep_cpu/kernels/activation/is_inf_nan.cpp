/*
 * Classifies floating-point elements as infinite or NaN by comparing their bit patterns as
 * unsigned integers. Both kernels pass a small predicate to a common routine, which checks the
 * arguments, picks the element type and calls the predicate with an element's bits and a tag for
 * that type's layout. The same predicate thus works for four formats, and the answer is written as
 * a byte of 1 or 0. IsInf's two switches are read from the node at creation and captured by value
 * for each run.
 */
#include "ep_cpu/kernels/activation/is_inf_nan.h"

#include <bit>
#include <string_view>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/dense_map.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels {

namespace {

using tarnel_ir::bf16;
using tarnel_ir::DataType;
using tarnel_ir::f16;

// The bit layout of each element type: its unsigned word, sign bit and the
// pattern of +infinity.
template <class T>
struct Bits;
// In each of these formats infinity has all exponent bits set and a zero fraction. With the sign
// cleared, a larger word is therefore a NaN and a smaller one a finite number.
template <>
struct Bits<float> {
  using U = uint32_t;
  static constexpr U kSign = 0x80000000u, kInf = 0x7F800000u;
  static U of(float v) { return std::bit_cast<U>(v); }
};
template <>
struct Bits<double> {
  using U = uint64_t;
  static constexpr U kSign = 0x8000000000000000ull, kInf = 0x7FF0000000000000ull;
  static U of(double v) { return std::bit_cast<U>(v); }
};
template <>
struct Bits<f16> {
  using U = uint16_t;
  static constexpr U kSign = 0x8000u, kInf = 0x7C00u;
  static U of(f16 v) { return v.bits; }
};
template <>
struct Bits<bf16> {
  using U = uint16_t;
  static constexpr U kSign = 0x8000u, kInf = 0x7F80u;
  static U of(bf16 v) { return v.bits; }
};

// Reads input 0 in its own type and writes classify(bits) per element.
template <class T, class Classify>
Result<void> classify_typed(const TensorView& in, const TensorMut& out, Classify classify) {
  // The empty Bits<T>{} carries no data; it only lets a generic predicate recover the layout
  // through decltype.
  const auto flag = [classify](T v) -> uint8_t { return classify(Bits<T>::of(v), Bits<T>{}) ? 1 : 0; };
  // A false result means the direct mapping did not apply; the elements are then gathered into a
  // vector, classified there and written out as bytes.
  if (elementwise::try_dense_map_each<T, uint8_t>(in, out, elementwise::RunCost::Stream, flag)) return {};
  const std::vector<T> v = TARNEL_TRY(dtype::read_strided<T>(in));
  std::vector<uint8_t> bytes(v.size());
  for (size_t i = 0; i < v.size(); ++i) bytes[i] = flag(v[i]);
  return write_dense_bytes(out, bytes);
}

// The counts are checked first because outputs[0] and inputs[0] are indexed right after. Each case
// fixes T, so the predicate is instantiated once per format.
template <class Classify>
Result<void> classify(std::string_view op, std::span<const TensorView> inputs, std::span<const TensorMut> outputs,
                      Classify f) {
  TARNEL_TRY(args::check_counts(op, 1, 1, inputs, outputs));
  if (outputs[0].dtype != DataType::Bool) return tarnel_ep_api::fail(tarnel_ir::cat(op, ": output must have Bool dtype"));
  const TensorView& x = inputs[0];
  switch (x.dtype) {
    case DataType::Float32: return classify_typed<float>(x, outputs[0], f);
    case DataType::Float16: return classify_typed<f16>(x, outputs[0], f);
    case DataType::Float64: return classify_typed<double>(x, outputs[0], f);
    case DataType::BFloat16: return classify_typed<bf16>(x, outputs[0], f);
    default: return std::unexpected(dtype::unsupported_dtype(op, x.dtype));
  }
}

// An absent attribute means true, so a node with neither attribute detects both infinities. A
// value such as 2 is rejected rather than read as true.
Result<bool> flag(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (!a) return true;
  const int64_t* v = a->as_int();
  if (!v) return tarnel_ep_api::fail(tarnel_ir::cat("IsInf: `", name, "` must be an integer attribute"));
  if (*v != 0 && *v != 1) return tarnel_ep_api::fail(tarnel_ir::cat("IsInf: `", name, "` must be 0 or 1, got ", *v));
  return *v == 1;
}

}  // namespace

namespace is_inf {

Result<void> IsInfKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const bool neg = negative_, pos = positive_;
  return classify("IsInf", inputs, outputs, [neg, pos](auto bits, auto layout) {
    using L = decltype(layout);
    // Clearing the sign folds both infinities into one pattern: for Float16, 0xFC00 becomes
    // 0x7C00. The 16-bit words are promoted to int here, but their upper bits are zero, so the
    // wider mask does no harm.
    if (neg && pos) return (bits & ~L::kSign) == L::kInf;
    // For Float32 this is 0xFF800000 alone.
    if (neg) return bits == (L::kInf | L::kSign);
    if (pos) return bits == L::kInf;
    // With both switches off every element gives 0, though the argument and type checks still
    // apply.
    return false;
  });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> IsInfFactory::create(const tarnel_ir::Node& node,
                                                                    std::span<const std::vector<int64_t>>) const {
  // When both attributes are bad, the error names detect_negative, since it is read first.
  const bool neg = TARNEL_TRY(flag(node, "detect_negative"));
  const bool pos = TARNEL_TRY(flag(node, "detect_positive"));
  return std::make_unique<IsInfKernel>(neg, pos);
}

}  // namespace is_inf

namespace is_nan {

Result<void> IsNaNKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  return classify("IsNaN", inputs, outputs, [](auto bits, auto layout) {
    using L = decltype(layout);
    // The comparison must be strict, because infinity equals kInf. The Float32 NaNs 0x7FC00000 and
    // 0xFFC00000 both reduce to 0x7FC00000, which is above 0x7F800000.
    return (bits & ~L::kSign) > L::kInf;
  });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> IsNaNFactory::create(const tarnel_ir::Node&,
                                                                    std::span<const std::vector<int64_t>>) const {
  return std::make_unique<IsNaNKernel>();
}

}  // namespace is_nan

}  // namespace tarnel_ep_cpu::kernels
