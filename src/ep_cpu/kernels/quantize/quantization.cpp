/*
 * Converts between float tensors and integer codes, with one scale for the whole tensor or one per
 * index or block of an axis. The quantize and dequantize kernels bring their operands into dense
 * form, check them through Params::make, then split the elements into parallel tasks and each task
 * into runs with a constant scale and zero point. Each run goes to a vector loop if the processor
 * and the types allow it, else to a scalar loop. Results land directly in an output that is dense
 * and clear of the operands still being read; otherwise they pass through a buffer written at the
 * end. The dynamic kernel derives its scale and zero point from the data and works in plain serial
 * loops.
 */
#include "ep_cpu/kernels/quantize/quantization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/quantize/quantization_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::quantization {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

// Elements per task of the parallel element loops.
constexpr size_t kGrain = size_t{1} << 16;

// f(begin, end, scale index) for the maximal runs of [begin, end) that share
// one scale.
template <class F>
void for_each_run(const Params& p, uint64_t begin, uint64_t end, F&& f) {
  if (p.count == 1) {
    if (begin < end) f(begin, end, uint64_t{0});
    return;
  }
  for (uint64_t pos = begin; pos < end;) {
    // A run ends at the next multiple of inner, the element count of one step along the axis. A
    // task may start inside a run: with inner 4, the range [6, 13) is cut into [6, 8), [8, 12) and
    // [12, 13). If a later axis is empty, inner is 0, but then there are no elements and this
    // division is not reached.
    const uint64_t run_end = std::min(end, (pos / p.inner + 1) * p.inner);
    f(pos, run_end, p.scale_index(pos));
    pos = run_end;
  }
}

// The limits are doubles, which hold the 32-bit bounds exactly; width is the size of one code in
// bytes.
struct QuantizedRange {
  double lo, hi;
  size_t width;
};

QuantizedRange range_of(DataType t) {
  switch (t) {
    case DataType::Int8:
      return {-128.0, 127.0, 1};
    case DataType::Int32:
      return {-2147483648.0, 2147483647.0, 4};
    // Uint8 lands here. QuantizeLinearKernel has already matched the output dtype to a zero point
    // that read_integers accepted, or to Uint8.
    default:
      return {0.0, 255.0, 1};
  }
}

// round_ties_even(x / scale) + zero point, clamped to the output range; a
// NaN gives the zero point. Infinities and sums beyond any integer range end
// at the nearer limit.
int64_t quantize_value(float x, float scale, int64_t zero_point, const QuantizedRange& r) {
  // The quotient is rounded before the zero point is added: 2.5 with scale 1 and zero point 10
  // gives 2 + 10 = 12, and 3.5 gives 14. nearbyint follows the current rounding mode, so ties go
  // to even only while that is the default one.
  const float v = x / scale;
  if (std::isnan(v)) return static_cast<int64_t>(std::clamp(static_cast<double>(zero_point), r.lo, r.hi));
  const double sum = static_cast<double>(std::nearbyint(v)) + static_cast<double>(zero_point);
  // The clamp must come before the cast, because converting an infinite or out-of-range double to
  // an integer is undefined.
  return static_cast<int64_t>(std::clamp(sum, r.lo, r.hi));
}

void store_code(uint8_t* dst, int64_t code, size_t width) {
  // Keeping the low byte serves both 8-bit types: -1 is stored as 0xff, its Int8 pattern.
  if (width == 1) {
    *dst = static_cast<uint8_t>(code);
  } else {
    const int32_t c = static_cast<int32_t>(code);
    std::memcpy(dst, &c, 4);  // little-endian host
  }
}

// The zero point of scale s: one value, or one per scale.
int64_t zero_of(std::span<const int64_t> zp, uint64_t s) { return zp.size() == 1 ? zp[0] : zp[s]; }

// Integer elements read in place when dense, else a dense copy.
struct IntegerData {
  // Backs bytes when a copy was needed. Moving the struct keeps the vector's storage and so the
  // pointer; a copied struct would still point into the original. When owned is empty, the
  // tensor's own memory must outlive this struct.
  std::vector<uint8_t> owned;
  const uint8_t* bytes = nullptr;
};

Result<IntegerData> integer_data(const TensorView& v) {
  IntegerData d;
  if (v.is_contiguous()) {
    TARNEL_TRY(v.validate());
    d.bytes = v.bytes();
  } else {
    d.owned = TARNEL_TRY(to_dense_bytes(v));
    d.bytes = d.owned.data();
  }
  return d;
}

// x and y point at element 0 of the whole tensor, so begin and end index both. The order is vector
// loop, 32-bit scalar loop, then the 64-bit loop, which also takes Int32 codes with a nonzero zero
// point: -2147483648 - 1 does not fit in 32 bits.
template <class X>
void dequantize_run(const X* x, uint64_t begin, uint64_t end, int64_t zero_point, float scale, float* y, bool avx2) {
  // 8-bit differences against a small zero point are exact in 32 bits, and
  // their f32 conversion is the same as from 64 bits; so are Int32 values
  // against a zero point of 0.
  const bool small = zero_point >= -(1 << 23) && zero_point <= (1 << 23);
  if (avx2 && small) {
    const int32_t z = static_cast<int32_t>(zero_point);
    if constexpr (std::is_same_v<X, int8_t>) return avx2::dequantize_i8(x + begin, end - begin, z, scale, y + begin);
    if constexpr (std::is_same_v<X, uint8_t>) return avx2::dequantize_u8(x + begin, end - begin, z, scale, y + begin);
    if constexpr (std::is_same_v<X, int32_t>) {
      // Other zero points fall through to the 64-bit loop, since this vector entry takes none.
      if (z == 0) return avx2::dequantize_i32(x + begin, end - begin, scale, y + begin);
    }
  }
  if (sizeof(X) == 1 && small) {
    const int32_t z = static_cast<int32_t>(zero_point);
    for (uint64_t i = begin; i < end; ++i) y[i] = static_cast<float>(static_cast<int32_t>(x[i]) - z) * scale;
    return;
  }
  for (uint64_t i = begin; i < end; ++i) y[i] = static_cast<float>(static_cast<int64_t>(x[i]) - zero_point) * scale;
}

// The 8-bit vector loops of the widest tier present.
struct QuantizeLoops {
  // Null pointers mean that no vector tier may be used, and quantize_run then takes its scalar
  // loop.
  void (*u8)(const float*, size_t, float, int32_t, uint8_t*) = nullptr;
  void (*i8)(const float*, size_t, float, int32_t, int8_t*) = nullptr;
};

QuantizeLoops quantize_loops() {
  if (has_isa(IsaTier::Avx512)) return {avx512::quantize_u8, avx512::quantize_i8};
  if (has_isa(IsaTier::Avx2)) return {avx2::quantize_u8, avx2::quantize_i8};
  return {};
}

// The codes of one run of elements sharing a scale and zero point.
void quantize_run(const float* x, uint64_t begin, uint64_t end, float scale, int64_t zp, const QuantizedRange& r,
                  DataType out, uint8_t* bytes, const QuantizeLoops& loops) {
  // The narrowing of zp loses nothing, because the loops are filled in only when the zero points
  // lie in the output's range. Codes are one byte wide here, so begin is also the byte offset.
  if (loops.u8 && out == DataType::Uint8) {
    return loops.u8(x + begin, end - begin, scale, static_cast<int32_t>(zp), bytes + begin);
  }
  if (loops.i8 && out == DataType::Int8) {
    return loops.i8(x + begin, end - begin, scale, static_cast<int32_t>(zp), reinterpret_cast<int8_t*>(bytes) + begin);
  }
  // Int32 output comes here on any processor; its codes are four bytes apart.
  for (uint64_t i = begin; i < end; ++i) store_code(bytes + i * r.width, quantize_value(x[i], scale, zp, r), r.width);
}

Result<void> check_dtype(std::string_view op, const TensorMut& out, DataType expected, std::string_view what,
                         DataType named) {
  // Only expected decides; named just fills the message.
  if (out.dtype != expected) {
    return fail(cat(op, ": output dtype ", out.dtype, " must match ", what, " dtype ", named));
  }
  return {};
}

std::optional<uint64_t> block_attr(const tarnel_ir::Node& node) {
  const auto b = args::int_attr(node, "block_size");
  // A zero or negative block size counts as absent, and Params::make then uses blocks of 1, one
  // scale per axis index.
  if (b && *b > 0) return static_cast<uint64_t>(*b);
  return std::nullopt;
}

}  // namespace

// Checks the scales and zero points against the shape and works out how elements map to scales.
// For dims {2, 6, 4}, axis 1 and block size 4, the axis needs 6 / 4 rounded up = 2 scales, and
// inner is 4. The kernels call this before they index scales or zero points, since the length
// checks here keep those indexes in range.
Result<Params> Params::make(std::string_view op, std::span<const uint64_t> dims, size_t scale_rank,
                            std::span<const float> scales, bool zero_point_present, size_t zero_point_rank,
                            size_t zero_point_len, int64_t axis, std::optional<uint64_t> block_size) {
  if (scale_rank > 1) return fail(cat(op, ": scale must be a scalar or 1-D tensor"));
  for (float s : scales) {
    if (!(std::isfinite(s) && s > 0.0f)) return fail(cat(op, ": scale values must be finite and positive"));
  }
  const size_t zp_len = zero_point_present ? zero_point_len : 1;
  if (zp_len != 1 && zp_len != scales.size()) {
    return fail(cat(op, ": zero_point must be scalar or have the same length as scale"));
  }
  if (zero_point_present && zero_point_rank > 1) return fail(cat(op, ": zero_point must be a scalar or 1-D tensor"));
  // One scale covers the whole tensor, so axis and block size are not looked at, and an axis out
  // of range is accepted in this case.
  if (scales.size() == 1) return Params{};
  const int64_t rank = static_cast<int64_t>(dims.size());
  // Negative axes count from the end: -1 with rank 3 becomes 2.
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return fail(cat(op, ": axis ", axis, " is out of range for rank ", rank));
  Params p;
  p.axis_len = dims[static_cast<size_t>(a)];
  p.block = block_size.value_or(1);
  // Rounds up without adding block - 1 first, a sum that could wrap for a huge block size.
  const uint64_t expected = p.axis_len / p.block + (p.axis_len % p.block != 0);
  if (scales.size() != expected) {
    return fail(cat(op, ": scale length ", scales.size(), " does not match expected blocked axis length ", expected));
  }
  for (size_t i = static_cast<size_t>(a) + 1; i < dims.size(); ++i) p.inner *= dims[i];
  p.count = scales.size();
  return p;
}

Result<dtype::DenseF32> read_floats(std::string_view op, const TensorView& view) {
  if (!is_float(view.dtype)) {
    return fail(cat(op, ": only Float32, Float16, and BFloat16 inputs are supported, got ", view.dtype));
  }
  return dtype::to_dense_f32_widen(op, view);
}

// Widens the codes to 64 bits, so that later range tests and subtractions need not depend on the
// stored type.
Result<std::vector<int64_t>> read_integers(std::string_view op, const TensorView& view) {
  if (!is_quantized(view.dtype)) {
    return fail(cat(op, ": only Int8, Uint8, and Int32 quantized tensors are supported, got ", view.dtype));
  }
  const std::vector<uint8_t> bytes = TARNEL_TRY(to_dense_bytes(view));
  std::vector<int64_t> out;
  switch (view.dtype) {
    case DataType::Uint8:
      out.assign(bytes.begin(), bytes.end());
      break;
    case DataType::Int8:
      // The cast restores the sign: byte 0xff becomes -1, not 255.
      for (uint8_t b : bytes) out.push_back(static_cast<int8_t>(b));
      break;
    default:
      for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        int32_t v;
        std::memcpy(&v, bytes.data() + i, 4);
        out.push_back(v);
      }
  }
  return out;
}

Result<void> write_floats(const TensorMut& out, std::span<const float> values) {
  if (!is_float(out.dtype)) {
    return fail(cat("quantization: floating output must be Float32, Float16, or BFloat16, got ", out.dtype));
  }
  TARNEL_TRY(out.validate());
  // Serves only the message, which counts bytes: 3 values for a 4-element Float16 output are
  // reported as 8 against 6.
  const uint64_t width = out.dtype == DataType::Float32 ? 4 : 2;
  if (out.numel() != values.size()) {
    return fail(cat("output byte count ", out.numel() * width, " does not match produced ", values.size() * width));
  }
  // Rounded to nearest even by the bulk converters, with the scalar rules'
  // bits.
  return dtype::write_dense_f32_narrow("quantization", out, values);
}

Result<void> QuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                           std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "QuantizeLinear";
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const dtype::DenseF32 x = TARNEL_TRY(read_floats(kOp, inputs[0]));
  const dtype::DenseF32 scales = TARNEL_TRY(read_floats(kOp, inputs[1]));
  const TensorMut& out = outputs[0];
  std::vector<int64_t> zero_points = {0};
  const bool has_zp = args::present(inputs, 2);
  if (has_zp) {
    // The zero point's dtype selects the output type; without a zero point the output must be
    // Uint8.
    TARNEL_TRY(check_dtype(kOp, out, inputs[2].dtype, "zero_point", inputs[2].dtype));
    zero_points = TARNEL_TRY(read_integers(kOp, inputs[2]));
  } else {
    TARNEL_TRY(check_dtype(kOp, out, DataType::Uint8, "zero_point", DataType::Uint8));
  }
  const Params p = TARNEL_TRY(Params::make(kOp, inputs[0].dims, inputs[1].rank(), scales.span(), has_zp,
                                           has_zp ? inputs[2].rank() : 0, zero_points.size(), axis_, block_size_));
  const QuantizedRange r = range_of(out.dtype);
  // The vector loops take zero points of the output's own range; the Uint8
  // and Int8 zero points always are.
  const bool in_range = std::ranges::all_of(zero_points, [&](int64_t z) {
    return static_cast<double>(z) >= r.lo && static_cast<double>(z) <= r.hi;
  });
  const QuantizeLoops loops = in_range ? quantize_loops() : QuantizeLoops{};
  // A dense output of the right size that overlaps no input takes the codes
  // directly.
  TARNEL_TRY(out.validate());
  const uint64_t n = x.size(), out_bytes = n * r.width;
  const uintptr_t first = reinterpret_cast<uintptr_t>(out.data) + out.byte_offset;
  // Compares half-open byte ranges, so buffers that merely touch count as apart.
  auto apart = [&](const void* p, size_t len) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a + len <= first || first + out_bytes <= a;
  };
  // Zero points need no overlap test, as read_integers has already copied them.
  const bool direct = out.is_contiguous() && out.numel() == n && apart(x.data(), n * 4) &&
                      apart(scales.data(), scales.size() * 4);
  // Left uninitialized because the runs below cover each element from 0 to n; it is empty when the
  // output is written directly.
  AlignedBuffer<uint8_t> buffer(direct ? 0 : out_bytes, AlignedBuffer<uint8_t>::Init::Uninit);
  uint8_t* bytes = direct ? out.bytes() : buffer.data();
  // Tasks write disjoint code ranges and only read the shared operands, so they need no locking.
  task_runtime::for_each_range(n, kGrain, [&](size_t begin, size_t end) {
    for_each_run(p, begin, end, [&](uint64_t b, uint64_t e, uint64_t s) {
      quantize_run(x.data(), b, e, scales[s], zero_of(zero_points, s), r, out.dtype, bytes, loops);
    });
  });
  if (direct) return {};
  // An overlapping output is touched only now, after the last read of the input.
  return write_dense_bytes(out, buffer.span());
}

Result<void> DequantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                             std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "DequantizeLinear";
  TARNEL_TRY(args::check_counts(kOp, 2, 3, inputs, outputs));
  const TensorView& xv = inputs[0];
  if (!is_quantized(xv.dtype)) {
    return fail(cat(kOp, ": only Int8, Uint8, and Int32 quantized tensors are supported, got ", xv.dtype));
  }
  const IntegerData x = TARNEL_TRY(integer_data(xv));
  const dtype::DenseF32 scales = TARNEL_TRY(read_floats(kOp, inputs[1]));
  const TensorMut& out = outputs[0];
  // The scale's dtype selects the output type, so a Float16 scale asks for a Float16 output.
  TARNEL_TRY(check_dtype(kOp, out, inputs[1].dtype, "scale", inputs[1].dtype));
  std::vector<int64_t> zero_points = {0};
  const bool has_zp = args::present(inputs, 2);
  if (has_zp) zero_points = TARNEL_TRY(read_integers(kOp, inputs[2]));
  const Params p = TARNEL_TRY(Params::make(kOp, xv.dims, inputs[1].rank(), scales.span(), has_zp,
                                           has_zp ? inputs[2].rank() : 0, zero_points.size(), axis_, block_size_));

  const uint64_t n = xv.numel();
  const size_t width = xv.dtype == DataType::Int32 ? 4 : 1;
  // The memory still read while values are written. The zero points are left out because they are
  // already copied.
  const dtype::AddressRange reads[2] = {
      {reinterpret_cast<uintptr_t>(x.bytes), reinterpret_cast<uintptr_t>(x.bytes) + n * width},
      args::byte_range(scales.span())};
  const bool direct = dtype::output_direct_write_eligible(out, n, reads);
  // Every value is written: no zero fill, and huge pages for a large buffer
  // (fresh pages cost more than the arithmetic).
  AlignedBuffer<float> buffer(direct ? 0 : n, AlignedBuffer<float>::Init::Uninit);
  float* y = direct ? out.typed<float>() : buffer.data();
  const bool avx2 = has_isa(IsaTier::Avx2);
  task_runtime::for_each_range(n, kGrain, [&](size_t begin, size_t end) {
    for_each_run(p, begin, end, [&](uint64_t b, uint64_t e, uint64_t s) {
      const float scale = scales[s];
      const int64_t zp = zero_of(zero_points, s);
      // The element type is chosen once per run, outside the inner loop. The default is Int32,
      // since other types were rejected at the top.
      switch (xv.dtype) {
        case DataType::Uint8:
          return dequantize_run(x.bytes, b, e, zp, scale, y, avx2);
        case DataType::Int8:
          return dequantize_run(reinterpret_cast<const int8_t*>(x.bytes), b, e, zp, scale, y, avx2);
        default:
          return dequantize_run(reinterpret_cast<const int32_t*>(x.bytes), b, e, zp, scale, y, avx2);
      }
    });
  });
  if (direct) return {};
  // The arithmetic is done in f32 whatever the output dtype; write_floats narrows the buffered
  // values to a 16-bit float output.
  return write_floats(out, buffer.span());
}

Result<void> DynamicQuantizeLinearKernel::execute(std::span<const TensorView> inputs,
                                                  std::span<const TensorMut> outputs) const {
  constexpr std::string_view kOp = "DynamicQuantizeLinear";
  TARNEL_TRY(args::check_counts(kOp, 1, 1, inputs.size(), 3, outputs.size()));
  if (inputs[0].dtype != DataType::Float32) {
    return fail(cat("DynamicQuantizeLinear: input dtype must be Float32 per the ONNX schema, got ", inputs[0].dtype,
                    "; cast the input to Float32 or use QuantizeLinear with a BFloat16 scale"));
  }
  if (outputs[0].dtype != DataType::Uint8 || outputs[1].dtype != DataType::Float32 ||
      outputs[2].dtype != DataType::Uint8) {
    return fail("DynamicQuantizeLinear: output dtypes must be Uint8, Float32, Uint8");
  }
  const dtype::DenseF32 x = TARNEL_TRY(read_floats(kOp, inputs[0]));
  // The range always holds 0, so that 0 is exactly representable.
  float rmin = 0.0f, rmax = 0.0f;
  for (float v : x) {
    // A NaN must not shape the range; its own code becomes 0 further down.
    if (std::isnan(v)) continue;
    rmin = std::min(rmin, v);
    rmax = std::max(rmax, v);
  }
  float scale = (rmax - rmin) / 255.0f;
  // An empty input, or one of only zeros and NaNs, has an empty range. Scale 1 avoids dividing 0
  // by 0 and gives zero point 0.
  if (scale == 0.0f) scale = 1.0f;
  // A range of -51 to 204 gives scale 1 and zero point 51, so -51 becomes 0, 0 becomes 51 and 204
  // becomes 255.
  const float zp_f = std::nearbyint(-rmin / scale);
  // An input of -inf makes rmin and the scale infinite and their quotient NaN, which has no
  // defined conversion to an integer, so 0 is used.
  const uint8_t zp = std::isnan(zp_f) ? 0 : static_cast<uint8_t>(std::clamp(zp_f, 0.0f, 255.0f));
  std::vector<uint8_t> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // With scale 1 and zero point 51, -10.5 rounds to -10 and gives code 41.
    const float v = std::nearbyint(x[i] / scale) + static_cast<float>(zp);
    y[i] = std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  // The three results are complete before the first write; if a later write fails, the earlier
  // outputs have already been changed.
  TARNEL_TRY(write_dense_bytes(outputs[0], y));
  TARNEL_TRY(write_floats(outputs[1], std::span<const float>(&scale, 1)));
  return write_dense_bytes(outputs[2], std::span<const uint8_t>(&zp, 1));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> QuantizeLinearFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  // The axis defaults to 1, which is out of range for a 1-D input with several scales, so such a
  // node must name its axis. It is checked on each call, not here.
  return std::make_unique<QuantizeLinearKernel>(args::int_attr(node, "axis").value_or(1), block_attr(node));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> DequantizeLinearFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<DequantizeLinearKernel>(args::int_attr(node, "axis").value_or(1), block_attr(node));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> DynamicQuantizeLinearFactory::create(
    const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const {
  // The node is not read, because scale and zero point come from the data on each call.
  return std::make_unique<DynamicQuantizeLinearKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::quantization
