/*
 * Computes the samples of a Hann, Hamming or Blackman window and stores them in the requested
 * element type. The factory turns node attributes into a kernel; execute checks the size input
 * against the output's shape and type, then runs the shared generate template, in double for
 * Float64 and in f32 otherwise, converting the samples when the output is not a Float32 or Float64
 * tensor. An unusable output type travels as an empty optional and becomes an error in execute.
 */
#include "ep_cpu/kernels/signal/window.h"

#include <cmath>
#include <numbers>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::window {

using tarnel_ep_api::fail;
using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

// The constants of one precision: pi, 2 pi, 4 pi, the Hamming alpha and
// -(1 - alpha), then Blackman's 0.42, 0.08 and -0.5.
template <class T>
struct Constants;
template <>
struct Constants<float> {
  // Typed f32 constants keep the products of generate<float> in f32; a double literal would widen
  // the arithmetic and could change the low bits of a sample.
  static constexpr float pi = 3.1415927f, two_pi = 6.2831855f, four_pi = 12.566371f;
  static constexpr float alpha = 0.54347825f, minus_beta = -0.45652175f;
};
template <>
struct Constants<double> {
  static constexpr double pi = std::numbers::pi, two_pi = 2.0 * std::numbers::pi, four_pi = 4.0 * std::numbers::pi;
  static constexpr double alpha = 0.5434782608695652, minus_beta = -(1.0 - 0.5434782608695652);
};

template <class T>
std::vector<T> generate(WindowKind kind, uint64_t size, bool periodic) {
  using K = Constants<T>;
  // Periodic size 4 divides by 4 and gives Hann samples near 0, 0.5, 1, 0.5; symmetric size 5 also
  // divides by 4 and adds the closing value near 0.
  const T big_n = periodic ? static_cast<T>(size) : static_cast<T>(size) + T(-1);
  std::vector<T> v(size);
  for (uint64_t i = 0; i < size; ++i) {
    const T n = static_cast<T>(i);
    switch (kind) {
      case WindowKind::Hann: {
        // The grouping fixes where rounding happens: n * pi is rounded before the division, so
        // precomputing pi / big_n could change the last bits.
        const T t = (n * K::pi) / big_n;
        v[i] = std::sin(t) * std::sin(t);
        break;
      }
      case WindowKind::Hamming: {
        const T t = ((n * K::pi) * T(2)) / big_n;
        // minus_beta is already negative, hence the addition: the sample is about 0.087 where the
        // cosine is 1 and about 1 where it is -1.
        v[i] = std::cos(t) * K::minus_beta + K::alpha;
        break;
      }
      case WindowKind::Blackman: {
        const T t2 = (n * K::two_pi) / big_n;
        const T t4 = (n * K::four_pi) / big_n;
        // At n = 0 the terms are 0.08 - 0.5 + 0.42, nearly 0; halfway through, cos(t4) is near 1
        // and cos(t2) near -1, so they add up to about 1.
        v[i] = (std::cos(t4) * T(0.08) + std::cos(t2) * T(-0.5)) + T(0.42);
        break;
      }
    }
  }
  return v;
}

// The f32 values converted to T, then stored.
template <class T>
Result<void> store_from_f32(const TensorMut& out, const std::vector<float>& v) {
  std::vector<T> c(v.size());
  // With conversion toward zero, an integer window holds 1 only where the f32 sample reached 1; a
  // sample of 0.5 is stored as 0.
  for (size_t i = 0; i < v.size(); ++i) c[i] = dtype::NumericElem<T>::from_f32_scalar(v[i]);
  return dtype::write_strided<T>(out, c);
}

}  // namespace

std::string_view op_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::Hann: return "HannWindow";
    case WindowKind::Hamming: return "HammingWindow";
    case WindowKind::Blackman: return "BlackmanWindow";
  }
  // Reached only for a value outside the three enumerators.
  return "Window";
}

std::vector<float> generate_f32(WindowKind kind, uint64_t size, bool periodic) {
  return generate<float>(kind, size, periodic);
}
std::vector<double> generate_f64(WindowKind kind, uint64_t size, bool periodic) {
  return generate<double>(kind, size, periodic);
}

Result<void> WindowKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  const std::string_view op = op_name(kind_);
  TARNEL_TRY(args::check_counts(op, 1, 1, inputs, outputs));
  if (!inputs[0].dims.empty()) return fail(cat(op, ": size input must be a scalar"));
  const std::vector<int64_t> size = TARNEL_TRY(to_dense_i64(inputs[0]));
  const int64_t w = size.at(0);
  // Rejecting negatives here keeps the unsigned casts below from turning -1 into a huge length.
  if (w < 0) return fail(cat(op, ": size must be non-negative"));
  const TensorMut& out = outputs[0];
  if (out.dims.size() != 1 || out.dims[0] != static_cast<uint64_t>(w)) {
    return fail(cat(op, ": output shape must be [", w, "]"));
  }
  // Must precede the dereferences of output_datatype_ below.
  if (!output_datatype_) return fail(cat(op, ": unsupported output_datatype attribute"));
  if (out.dtype != *output_datatype_) {
    return fail(cat(op, ": output dtype ", out.dtype, " does not match output_datatype ", *output_datatype_));
  }
  const uint64_t n = static_cast<uint64_t>(w);
  switch (*output_datatype_) {
    case DataType::Float64: {
      // Computed in double from the start, since widening f32 samples would add no precision.
      const std::vector<double> v = generate_f64(kind_, n, periodic_);
      return dtype::write_strided<double>(out, v);
    }
    case DataType::Float32: {
      const std::vector<float> v = generate_f32(kind_, n, periodic_);
      return dtype::write_strided<float>(out, v);
    }
    case DataType::Float16: return store_from_f32<tarnel_ir::f16>(out, generate_f32(kind_, n, periodic_));
    case DataType::BFloat16: return store_from_f32<tarnel_ir::bf16>(out, generate_f32(kind_, n, periodic_));
    case DataType::Uint8: return store_from_f32<uint8_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Int8: return store_from_f32<int8_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Uint16: return store_from_f32<uint16_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Int16: return store_from_f32<int16_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Int32: return store_from_f32<int32_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Int64: return store_from_f32<int64_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Uint32: return store_from_f32<uint32_t>(out, generate_f32(kind_, n, periodic_));
    case DataType::Uint64: return store_from_f32<uint64_t>(out, generate_f32(kind_, n, periodic_));
    default: return std::unexpected(dtype::unsupported_dtype(op, *output_datatype_));
  }
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> WindowFactory::create(const tarnel_ir::Node& node,
                                                                      std::span<const std::vector<int64_t>>) const {
  const bool periodic = args::int_attr(node, "periodic").value_or(1) != 0;
  std::optional<DataType> output = DataType::Float32;
  if (const std::optional<int64_t> code = args::int_attr(node, "output_datatype")) {
    const int32_t truncated = static_cast<int32_t>(*code);
    // Numbers outside 1 to 26 never reach dtype_from_onnx and leave the output type empty; an
    // absent attribute keeps Float32.
    output = truncated >= 1 && truncated <= 26 ? tarnel_ir::dtype_from_onnx(truncated) : std::nullopt;
  }
  return std::make_unique<WindowKernel>(kind_, periodic, output);
}

}  // namespace tarnel_ep_cpu::kernels::window
