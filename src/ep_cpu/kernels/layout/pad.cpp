/*
 * Builds padded and cropped tensors by finding, for each output position, the input element it
 * takes or that it gets a fill element. Both kernels settle the output extents first, then build
 * one table per axis from output coordinate to source coordinate, with -1 standing for fill. The
 * shared gather routine walks the output in row-major order and combines the tables, so modes and
 * cropping rules stay out of the copy loop. Elements move as bytes of the type's width, and the
 * fill is turned into such bytes beforehand.
 */
#include "ep_cpu/kernels/layout/pad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/dense_io.h"
#include "ep_cpu/kernels/op_checks.h"
#include "ir/half.h"
#include "ir/layout.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels {

using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace layout {

// Expects one table per axis, as long as that axis's output extent, whose entries are -1 or below
// the input extent; the loops index by them without a test. One coordinate that maps to -1 is
// enough to make the element a fill. With in_dims [2, 3] and tables {-1, 0, 1} and {0, 1, 2}, the
// output is a fill row followed by the two input rows.
void gather_mapped(std::span<const uint8_t> src, std::span<const uint64_t> in_dims, std::span<uint8_t> dst,
                   std::span<const uint64_t> out_dims, const std::vector<std::vector<int64_t>>& maps,
                   std::span<const uint8_t> fill, uint64_t width) {
  // This exit must come before the tables are touched, because both callers leave them empty when
  // there are no bytes to write.
  if (dst.empty()) return;
  const size_t r = out_dims.size();
  if (r == 0) {
    std::memcpy(dst.data(), src.data(), width);
    return;
  }
  const std::vector<uint64_t> strides = tarnel_ir::compute_contiguous_strides(in_dims);
  const uint64_t row = out_dims[r - 1];
  const std::vector<int64_t>& last = maps[r - 1];
  // A counter over the axes except the last, which the inner loop covers as one row.
  std::vector<uint64_t> index(r - 1, 0);
  uint8_t* out = dst.data();
  for (;;) {
    bool padded = false;
    uint64_t base = 0;
    for (size_t a = 0; a + 1 < r; ++a) {
      const int64_t s = maps[a][index[a]];
      if (s < 0) padded = true;
      // An s of -1 makes this sum wrap in unsigned arithmetic, but padded is then set and base
      // goes unread for the whole row.
      base += static_cast<uint64_t>(s) * strides[a];
    }
    for (uint64_t j = 0; j < row; ++j, out += width) {
      // The last axis of a contiguous layout has stride 1, so its source coordinate is added to
      // base unscaled.
      const int64_t s = last[j];
      if (padded || s < 0) {
        std::memcpy(out, fill.data(), width);
      } else {
        std::memcpy(out, src.data() + (base + static_cast<uint64_t>(s)) * width, width);
      }
    }
    // Advances the rightmost outer axis; one that reaches its extent resets to 0 and carries to
    // its left. A carry past axis 0 means the output is complete, and a rank 1 output, having no
    // outer axes, ends after its single row.
    size_t a = r - 1;
    for (;;) {
      if (a == 0) return;
      --a;
      if (++index[a] < out_dims[a]) break;
      index[a] = 0;
    }
  }
}

}  // namespace layout

namespace pad {

namespace {

// Converts to an integer type while avoiding an out-of-range cast, which C++ leaves undefined: NaN
// becomes 0, fractions are cut toward zero and values beyond the range saturate. For int8_t the
// bounds are -128 and 128, so 300.7 becomes 300 and then 127; for uint8_t, -1 becomes 0.
template <class I>
std::vector<uint8_t> int_bytes(double v) {
  I out = 0;
  if (!std::isnan(v)) {
    const double t = std::trunc(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // max + 1 is a power of two and exact; the max itself may not be.
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    out = t <= lo ? std::numeric_limits<I>::min() : t >= hi ? std::numeric_limits<I>::max() : static_cast<I>(t);
  }
  std::vector<uint8_t> b(sizeof(I));
  std::memcpy(b.data(), &out, sizeof(I));
  return b;
}

template <class T>
std::vector<uint8_t> raw(T v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Source coordinate of output coordinate o on an axis of input extent n,
// begin amount `begin`, or -1 for the pad element.
int64_t map_coordinate(PadMode mode, uint64_t o, int64_t begin, uint64_t n) {
  // Taken in 128 bits so that a large begin cannot wrap. A negative begin crops: with begin -2,
  // output 0 reads source 2.
  const __int128 s = static_cast<__int128>(o) - begin;
  const __int128 ext = n;
  switch (mode) {
    case PadMode::Constant:
      return s < 0 || s >= ext ? -1 : static_cast<int64_t>(s);
    case PadMode::Reflect: {
      // An extent of 1 would make the period below 0, and a remainder by 0 is undefined.
      if (n == 1) return 0;
      // The edge elements are not doubled, so the pattern repeats every 2n - 2 steps. For n = 4
      // the period is 6: s = -2 is raised to 4, which folds back to 6 - 4 = 2, and s = 4 folds to
      // 2 as well.
      const __int128 p = 2 * ext - 2;
      __int128 t = s % p;
      if (t < 0) t += p;
      return static_cast<int64_t>(t < ext ? t : p - t);
    }
    case PadMode::Edge:
      return static_cast<int64_t>(std::clamp<__int128>(s, 0, ext - 1));
    case PadMode::Wrap: {
      // The remainder takes the sign of s, so a negative one is raised by the extent: with n = 3,
      // s = -1 gives 2.
      __int128 t = s % ext;
      if (t < 0) t += ext;
      return static_cast<int64_t>(t);
    }
  }
  return -1;
}

}  // namespace

std::string_view pad_mode_name(PadMode mode) {
  switch (mode) {
    case PadMode::Constant: return "Constant";
    case PadMode::Reflect: return "Reflect";
    case PadMode::Edge: return "Edge";
    case PadMode::Wrap: return "Wrap";
  }
  return "?";
}

// Encodes a number as one element of the given type, so that it can serve as the fill. The 16-bit
// floats are rounded to float on the way, and Bool turns NaN and nonzero values into 1. Types not
// listed get zero bytes of their width.
std::vector<uint8_t> scalar_bytes(DataType dtype, double value) {
  switch (dtype) {
    case DataType::Float32: return raw(static_cast<float>(value));
    case DataType::Float64: return raw(value);
    case DataType::Float16: return raw(tarnel_ir::f16::from_f32(static_cast<float>(value)));
    case DataType::BFloat16: return raw(tarnel_ir::bf16::from_f32(static_cast<float>(value)));
    case DataType::Int8: return int_bytes<int8_t>(value);
    case DataType::Int16: return int_bytes<int16_t>(value);
    case DataType::Int32: return int_bytes<int32_t>(value);
    case DataType::Int64: return int_bytes<int64_t>(value);
    case DataType::Uint8: return int_bytes<uint8_t>(value);
    case DataType::Uint16: return int_bytes<uint16_t>(value);
    case DataType::Uint32: return int_bytes<uint32_t>(value);
    case DataType::Uint64: return int_bytes<uint64_t>(value);
    case DataType::Bool: return {static_cast<uint8_t>(value != 0.0 || std::isnan(value) ? 1 : 0)};
    default: return std::vector<uint8_t>(tarnel_ir::element_width(dtype), 0);
  }
}

Result<void> PadKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.empty() || inputs.size() > 4) {
    return tarnel_ep_api::fail(cat("Pad: WHAT: expected 1..=4 inputs, got ", inputs.size(),
                                   ". WHY: Pad takes data, and optional pads/constant_value/axes. HOW: connect the "
                                   "data (and optionally pads, constant_value, axes)."));
  }
  if (outputs.empty()) {
    return tarnel_ep_api::fail(
        "Pad: WHAT: no output view. WHY: Pad writes into the executor-provided output. HOW: allocate one Pad output.");
  }
  const TensorView& data = inputs[0];
  const uint64_t width = TARNEL_TRY(elem_size(data.dtype));
  const DenseInput src = TARNEL_TRY(DenseInput::of(data));
  std::vector<int64_t> pads;
  // A connected pads input wins over the attribute, so the attribute is a fallback and not a
  // default to merge with.
  if (input_present(inputs, 1)) {
    pads = TARNEL_TRY(to_dense_i64(inputs[1]));
  } else if (pads_) {
    pads = *pads_;
  } else {
    return tarnel_ep_api::fail(
        "Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: supply a `pads` input "
        "(opset 11+) or attribute (opset 2).");
  }
  const int64_t rank = static_cast<int64_t>(data.rank());
  std::vector<int64_t> axes;
  if (input_present(inputs, 3)) {
    axes = TARNEL_TRY(to_dense_i64(inputs[3]));
  } else {
    for (int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  const size_t k = axes.size();
  if (pads.size() != 2 * k) {
    return tarnel_ep_api::fail(cat("Pad: WHAT: `pads` has ", pads.size(), " entries but ", k, " axes need ", 2 * k,
                                   ". WHY: `pads` is [begin.., end..], two per padded axis. HOW: provide ", 2 * k,
                                   " pad values."));
  }
  // Axes not listed keep 0 on both sides. The begins come first in pads, then the ends: axes [1,
  // 2] with pads [1, 0, 2, 3] gives axis 1 the pair 1 and 2, and axis 2 the pair 0 and 3. If an
  // axis is listed twice, its last pair stands.
  std::vector<int64_t> begin(rank, 0), end(rank, 0);
  for (size_t i = 0; i < k; ++i) {
    const int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a < 0 || a >= rank) {
      return tarnel_ep_api::fail(cat("Pad: WHAT: axis ", axes[i], " is out of range for rank ", rank,
                                     ". WHY: each padded axis must exist. HOW: use axes in [-", rank, ", ", rank,
                                     ")."));
    }
    begin[a] = pads[i];
    end[a] = pads[k + i];
  }
  std::vector<uint64_t> out_dims(rank);
  for (int64_t a = 0; a < rank; ++a) {
    // Extent 5 with begin -2 and end 1 gives 4. The sum is 128 bits wide because three 64-bit
    // terms could overflow before the range tests below; a result of exactly 0 is accepted.
    const __int128 e = static_cast<__int128>(data.dims[a]) + begin[a] + end[a];
    if (e < 0) {
      return tarnel_ep_api::fail(cat("Pad: WHAT: axis ", a, " pads ", tarnel_ir::list_text(begin), "/",
                                     tarnel_ir::list_text(end), " crop past extent ", data.dims[a],
                                     ". WHY: the padded extent ", static_cast<int64_t>(e),
                                     " is negative. HOW: use pads whose crop does not exceed the input extent."));
    }
    if (e > std::numeric_limits<int64_t>::max()) return tarnel_ep_api::fail(cat("Pad: padded extent of axis ", a, " overflow"));
    out_dims[a] = static_cast<uint64_t>(e);
    // Besides giving a clear message, this keeps map_coordinate from taking a remainder by 0 or
    // clamping to an empty range. An empty axis that stays empty passes, as nothing is sampled
    // from it.
    if (mode_ != PadMode::Constant && data.dims[a] == 0 && out_dims[a] > 0) {
      return tarnel_ep_api::fail(cat("Pad: WHAT: ", pad_mode_name(mode_), " mode needs a non-empty axis ", a,
                                     " to sample from. WHY: reflect/edge/wrap read existing elements. HOW: use "
                                     "constant mode for empty axes."));
    }
  }
  // Starts as zero bytes, which the constant_value input or, failing that, the `value` attribute
  // replaces. It is prepared in every mode, though only Constant produces the -1 entries that use
  // it.
  std::vector<uint8_t> fill(width, 0);
  if (input_present(inputs, 2)) {
    // Taking another type's bytes as the data's would pad with a different
    // value than the one given.
    if (inputs[2].dtype != data.dtype) {
      return tarnel_ep_api::fail(cat("Pad: WHAT: constant_value has dtype ", inputs[2].dtype, " but data has dtype ",
                                     data.dtype, ". WHY: it must be a scalar of the data dtype. HOW: cast "
                                     "constant_value to ", data.dtype, "."));
    }
    const std::vector<uint8_t> c = TARNEL_TRY(to_dense_bytes(inputs[2]));
    if (c.size() < width) {
      return tarnel_ep_api::fail(
          "Pad: WHAT: constant_value holds fewer bytes than one element. WHY: it must be a scalar of the data dtype. "
          "HOW: provide a one-element constant_value.");
    }
    // Takes the first element, so a one-element tensor serves as well as a true scalar.
    std::copy_n(c.begin(), width, fill.begin());
  } else if (value_) {
    fill = scalar_bytes(data.dtype, *value_);
  }
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("Pad", "output", out_dims, width));
  std::vector<std::vector<int64_t>> maps(rank);
  // One extent of 0 empties the whole output, so the tables are skipped even if another axis is
  // long.
  if (bytes > 0) {
    for (int64_t a = 0; a < rank; ++a) {
      maps[a].resize(out_dims[a]);
      for (uint64_t o = 0; o < out_dims[a]; ++o) maps[a][o] = map_coordinate(mode_, o, begin[a], data.dims[a]);
    }
  }
  DenseOutput dst(outputs[0], bytes, inputs);
  layout::gather_mapped(src.bytes(), data.dims, dst.bytes(), out_dims, maps, fill, width);
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> PadFactory::create(const tarnel_ir::Node& node,
                                                                  std::span<const std::vector<int64_t>>) const {
  PadMode mode = PadMode::Constant;
  const tarnel_ir::Attribute* m = node.attr("mode");
  // A missing mode, or an attribute that does not hold bytes, leaves Constant in place, while an
  // unknown name fails here at creation and not during execute.
  if (const std::string* text = m ? m->as_bytes() : nullptr) {
    if (*text == "constant") {
      mode = PadMode::Constant;
    } else if (*text == "reflect") {
      mode = PadMode::Reflect;
    } else if (*text == "edge") {
      mode = PadMode::Edge;
    } else if (*text == "wrap") {
      mode = PadMode::Wrap;
    } else {
      return tarnel_ep_api::fail(cat("Pad: WHAT: unknown mode ", tarnel_ir::debug_quote(*text),
                                     ". WHY: only constant/reflect/edge/wrap are defined. HOW: use one of those four "
                                     "modes."));
    }
  }
  return std::make_unique<PadKernel>(ints_attr(node, "pads"), float_attr(node, "value"), mode);
}

}  // namespace pad

namespace center_crop_pad {

// Takes target extents from input 1 and crops or pads the selected axes about their centre; one
// axis may shrink while another grows. The expected shape is worked out and compared with the
// output's before the data is gathered. Unselected axes keep their extent and map straight
// through.
Result<void> CenterCropPadKernel::execute(std::span<const TensorView> inputs,
                                          std::span<const TensorMut> outputs) const {
  TARNEL_TRY(check_arity("CenterCropPad", inputs.size(), 2, 2, outputs.size()));
  const TensorView& data = inputs[0];
  const std::vector<int64_t> target = TARNEL_TRY(to_dense_i64(inputs[1]));
  const int64_t rank = static_cast<int64_t>(data.rank());
  std::vector<int64_t> axes;
  if (axes_) {
    axes = *axes_;
  } else {
    for (int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  if (target.size() != axes.size()) {
    return tarnel_ep_api::fail(cat("CenterCropPad: shape has ", target.size(), " dimensions for ", axes.size(),
                                   " axes"));
  }
  std::vector<uint64_t> out_dims(data.dims.begin(), data.dims.end());
  std::vector<bool> selected(rank, false);
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a < 0 || a >= rank || target[i] < 0) {
      return tarnel_ep_api::fail("CenterCropPad: axes must be in range and shape dimensions non-negative");
    }
    out_dims[a] = static_cast<uint64_t>(target[i]);
    selected[a] = true;
  }
  const TensorMut& out = outputs[0];
  if (!std::ranges::equal(out.dims, out_dims)) {
    return tarnel_ep_api::fail(cat("CenterCropPad: output shape ", dims_text(out.dims), ", expected ",
                                   dims_text(out_dims)));
  }
  const uint64_t width = TARNEL_TRY(elem_size(data.dtype));
  const DenseInput src = TARNEL_TRY(DenseInput::of(data));
  const uint64_t bytes = TARNEL_TRY(checked_buffer_bytes("CenterCropPad", "output", out_dims, width));
  std::vector<std::vector<int64_t>> maps(rank);
  if (bytes > 0) {
    for (int64_t a = 0; a < rank; ++a) {
      const uint64_t n = data.dims[a], m = out_dims[a];
      // An odd difference leaves the extra cropped element, and the extra
      // zero, at the end.
      const uint64_t crop = selected[a] && n > m ? (n - m) / 2 : 0;
      // At most one of crop and pad is nonzero. From 7 to 4, crop is 1, so sources 1 to 4 are
      // kept, with one dropped in front and two behind; from 4 to 7, pad is 1, so one zero goes in
      // front and two behind.
      const uint64_t pad = selected[a] && m > n ? (m - n) / 2 : 0;
      maps[a].resize(m);
      for (uint64_t o = 0; o < m; ++o) {
        // The signed 128-bit first term makes the whole sum signed, so positions before the data
        // come out negative instead of wrapping and are caught by the test below.
        const __int128 s = static_cast<__int128>(o) + crop - pad;
        maps[a][o] = s < 0 || s >= static_cast<__int128>(n) ? -1 : static_cast<int64_t>(s);
      }
    }
  }
  DenseOutput dst(out, bytes, inputs);
  const std::vector<uint8_t> zero(width, 0);
  layout::gather_mapped(src.bytes(), data.dims, dst.bytes(), out_dims, maps, zero, width);
  return dst.finish();
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> CenterCropPadFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<CenterCropPadKernel>(ints_attr(node, "axes"));
}

}  // namespace center_crop_pad

}  // namespace tarnel_ep_cpu::kernels
