/*
 * Works out output types and shapes for operators that create, relabel or quantize tensors, and
 * records output contents where they can be known. Each rule reads input types, known input values
 * and attributes from the InferenceContext and writes its conclusions back to it. When a type it
 * depends on is unknown, a rule returns success and leaves the output unset; errors are for
 * attributes, ranks or known extents that contradict the operator. Contents are held as DimExpr
 * lists, so dims picked by shape can later become the extents built by constant_of_shape even
 * while symbolic. The quantize and dequantize rules run validate_quantization_granularity before
 * they set an output.
 */
#include "shape_inference/handlers/data_ops.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"
#include "shape_inference/handlers/movement/common.h"
#include "shape_inference/rule_util.h"

namespace tarnel_shape_inference::handlers::data_ops {

using tarnel_ir::cat;

namespace {

// An attribute value naming an element type: its low 32 bits, read as a
// signed 32-bit number, in 1..=26.
std::optional<DataType> dtype_code(int64_t value) {
  // Only the low half counts: 4294967297 (2^32 + 1) reads as 1 and is accepted, while -1 stays -1
  // and is refused.
  const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  if (low < 1 || low > 26) return std::nullopt;
  // There is no lookup table, so the DataType enumerators must keep the same numbers as the
  // attribute codes.
  return static_cast<DataType>(low);
}

// Decides whether cast and constant_of_shape may record contents for a type. Bool and the 2-bit
// and 4-bit types count as integers; a type missing from the list keeps its shape but loses its
// known values.
bool is_integer_type(DataType dt) {
  switch (dt) {
    case DataType::Uint8:
    case DataType::Int8:
    case DataType::Uint16:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Bool:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Uint4:
    case DataType::Int4:
    case DataType::Uint2:
    case DataType::Int2:
      return true;
    default:
      return false;
  }
}

// The known values of a stored tensor of rank 0 or 1 (negative dims read nothing).
std::optional<ShapeData> tensor_values(const tarnel_ir::TensorData& t) {
  std::vector<uint64_t> dims;
  for (int64_t d : t.dims) {
    // Must come before the unsigned cast, which would turn -1 into 2^64 - 1.
    if (d < 0) return std::nullopt;
    dims.push_back(static_cast<uint64_t>(d));
  }
  return ShapeData::from_tensor(t.data_type, dims, t.raw_data);
}

}  // namespace

ShapeResult<void> shape(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  const i128 r = static_cast<i128>(in->rank());
  i128 start = 0;
  if (auto v = ctx.attr_int("start")) {
    // A negative index counts back from the rank, and the result is clamped rather than refused.
    // With rank 4, start -3 becomes 1, while start -9 becomes -5 and then 0.
    start = *v < 0 ? i128(*v) + r : i128(*v);
    start = std::clamp<i128>(start, 0, r);
  }
  i128 end = r;
  if (auto v = ctx.attr_int("end")) {
    const i128 c = *v < 0 ? i128(*v) + r : i128(*v);
    // An end before start is raised to start, so the iterator range below is empty instead of
    // reversed. With rank 3, start 2 and end 1, this gives max(2, min(1, 3)) = 2 and an output of
    // length 0.
    end = c < 0 ? start : std::max(start, std::min(c, r));
  }
  std::vector<DimExpr> picked(in->shape.begin() + static_cast<ptrdiff_t>(start),
                              in->shape.begin() + static_cast<ptrdiff_t>(end));
  // Read here because picked is moved from when the contents are recorded.
  const auto count = static_cast<int64_t>(picked.size());
  ctx.set_output_type(0, TypeInfo{{DimExpr::constant(count)}, DataType::Int64});
  ctx.set_output_shape_data(0, ShapeData::vector(DataType::Int64, std::move(picked)));
  return {};
}

ShapeResult<void> size(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  bool all_const = true;
  uint64_t product = 1;
  bool too_large = false;
  // This loop only guards against overflow; the count itself is the DimExpr product below. A
  // symbolic dim ends the check, since a refusal needs every extent to be constant.
  for (const DimExpr& d : in->shape) {
    auto c = d.as_const();
    if (!c) {
      all_const = false;
      break;
    }
    // A negative extent is reported like an overflow. The flag is needed because the builtin
    // stores the wrapped product, which could look small again by the end.
    if (*c < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(*c), &product)) too_large = true;
  }
  if (all_const && (too_large || product > static_cast<uint64_t>(INT64_MAX)))
    return op_error("Size", "input element count exceeds isize::MAX");
  DimExpr count = DimExpr::product(in->shape);
  ctx.set_output_type(0, TypeInfo{{}, DataType::Int64});
  ctx.set_output_shape_data(0, ShapeData::scalar(DataType::Int64, std::move(count)));
  return {};
}

ShapeResult<void> constant(InferenceContext& ctx) {
  const tarnel_ir::Node& node = ctx.node();
  // The attributes are tried in this order and the first usable one decides the output. A node
  // with none of them succeeds with no output type.
  if (const tarnel_ir::Attribute* a = node.attr("value"); a && a->as_tensor()) {
    const tarnel_ir::TensorData& t = *a->as_tensor();
    std::vector<DimExpr> dims;
    for (int64_t d : t.dims) dims.push_back(DimExpr::constant(d));
    ctx.set_output_type(0, TypeInfo{std::move(dims), t.data_type});
    // Contents are an extra: if they cannot be read, the type set above still stands.
    if (auto v = tensor_values(t)) ctx.set_output_shape_data(0, std::move(*v));
    return {};
  }
  if (auto v = ctx.attr_int("value_int")) {
    ctx.set_output_type(0, TypeInfo{{}, DataType::Int64});
    ctx.set_output_shape_data(0, ShapeData::scalar(DataType::Int64, DimExpr::constant(*v)));
    return {};
  }
  if (auto v = ctx.attr_ints("value_ints")) {
    std::vector<DimExpr> values;
    for (int64_t x : *v) values.push_back(DimExpr::constant(x));
    ctx.set_output_type(0, TypeInfo{{DimExpr::constant(static_cast<int64_t>(values.size()))}, DataType::Int64});
    ctx.set_output_shape_data(0, ShapeData::vector(DataType::Int64, std::move(values)));
    return {};
  }
  // Float constants, single or list, get a type and shape but no recorded contents.
  if (ctx.has_attr("value_float")) {
    ctx.set_output_type(0, TypeInfo{{}, DataType::Float32});
    return {};
  }
  if (const tarnel_ir::Attribute* a = node.attr("value_floats"); a && a->as_floats()) {
    const auto n = static_cast<int64_t>(a->as_floats()->size());
    ctx.set_output_type(0, TypeInfo{{DimExpr::constant(n)}, DataType::Float32});
  }
  return {};
}

ShapeResult<void> constant_of_shape(InferenceContext& ctx) {
  // Without a tensor in `value` the result is Float32 and fill stays empty, so only a type is set.
  DataType dtype = DataType::Float32;
  std::optional<DimExpr> fill;
  if (const tarnel_ir::Attribute* a = ctx.node().attr("value"); a && a->as_tensor()) {
    dtype = a->as_tensor()->data_type;
    // Only the first element serves as the fill, and float values are passed over.
    if (auto v = tensor_values(*a->as_tensor()); v && !v->floats && !v->ints.empty()) fill = v->ints[0];
  }
  if (ctx.inputs.empty()) return {};
  if (const TypeInfo* in = ctx.input_type(0); in && in->rank() != 1)
    return rank_error("ConstantOfShape", 0, in->rank(), "shape input must be a 1-D tensor");
  // The output shape comes from the input's contents, not its type, so knowing just the input's
  // length is not enough to set anything.
  const ShapeData* values = ctx.input_data(0);
  if (!values || values->floats) return {};
  for (const DimExpr& v : values->ints)
    if (auto c = v.as_const(); c && *c < 0)
      return op_error("ConstantOfShape", cat("shape extent ", *c, " is outside 0..=isize::MAX"));
  const std::vector<DimExpr> shape = values->ints;
  ctx.set_output_type(0, TypeInfo{shape, dtype});
  if (!fill || !is_integer_type(dtype)) return {};
  int64_t count = 1;
  for (const DimExpr& v : shape) {
    // Contents need every extent to be constant. Negative extents were refused above, so count
    // cannot be negative when it becomes a size_t; an extent of 4 with fill 7 gives four 7s.
    auto c = v.as_const();
    if (!c || __builtin_mul_overflow(count, *c, &count)) return {};
  }
  // Bounds the list built below; a larger tensor keeps the type and shape already set.
  if (count > static_cast<int64_t>(ShapeData::kMaxElements)) return {};
  ShapeData data = ShapeData::vector(dtype, std::vector<DimExpr>(static_cast<size_t>(count), *fill));
  ctx.set_output_shape_data(0, std::move(data));
  return {};
}

ShapeResult<void> cast(InferenceContext& ctx) {
  const auto to = ctx.attr_int("to");
  if (!to) return attribute_error("Cast", "to");
  // Checked before input 0 is looked at, so a bad code is refused even when the input type is
  // unknown.
  const auto target = dtype_code(*to);
  if (!target) return op_error("Cast", cat("unknown target dtype ", *to));
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, TypeInfo{in->shape, *target});
  // Integer casts keep the values that describe shapes; they are not converted.
  if (const ShapeData* d = ctx.input_data(0); d && is_integer_type(*target)) {
    ShapeData copy = *d;
    copy.dtype = *target;
    ctx.set_output_shape_data(0, std::move(copy));
  }
  return {};
}

ShapeResult<void> cast_like(InferenceContext& ctx) {
  const TypeInfo *in = ctx.input_type(0), *like = ctx.input_type(1);
  // Takes the shape from input 0 and the element type from input 1, so both must be known. Unlike
  // cast, it passes on no values.
  if (in && like) ctx.set_output_type(0, TypeInfo{in->shape, like->dtype});
  return {};
}

ShapeResult<void> identity(InferenceContext& ctx) {
  // Type and contents are forwarded independently, as either may be known without the other.
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, *in);
  if (const ShapeData* d = ctx.input_data(0)) ctx.set_output_shape_data(0, *d);
  return {};
}

ShapeResult<void> dropout(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  ctx.set_output_type(0, *in);
  // The second output is an optional Bool mask, so it is set only if the node declares it.
  if (ctx.output_count() >= 2) ctx.set_output_type(1, TypeInfo{in->shape, DataType::Bool});
  return {};
}

ShapeResult<void> eye_like(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  if (in->rank() != 2) return rank_error("EyeLike", 0, in->rank(), "input must be a rank-2 tensor");
  DataType dtype = in->dtype;
  // The attribute overrides the input's element type, which is otherwise kept.
  if (auto v = ctx.attr_int("dtype")) {
    auto dt = dtype_code(*v);
    if (!dt) return op_error("EyeLike", cat("unknown output dtype ", *v));
    dtype = *dt;
  }
  ctx.set_output_type(0, TypeInfo{in->shape, dtype});
  return {};
}

ShapeResult<void> quantize_linear(InferenceContext& ctx) {
  TARNEL_TRY(validate_quantization_granularity(ctx));
  std::optional<DataType> requested;
  // A value of 0 counts as unset and leaves the choice to the zero point or the Uint8 default.
  if (auto v = ctx.attr_int("output_dtype"); v && *v != 0) {
    requested = dtype_code(*v);
    if (!requested) return op_error(ctx.op_type(), cat("unknown output_dtype ", *v));
  }
  DataType dtype = DataType::Uint8;
  if (ctx.node_has_input(2)) {
    const TypeInfo* zero_point = ctx.input_type(2);
    // A connected zero point fixes the output type, so while its type is unknown the output stays
    // unset; falling back to Uint8 could contradict an Int8 zero point.
    if (!zero_point) return {};
    if (requested && *requested != zero_point->dtype)
      return op_error("QuantizeLinear", "output_dtype does not match y_zero_point dtype");
    dtype = zero_point->dtype;
  } else {
    if (ctx.inputs.empty()) return {};
    dtype = requested.value_or(DataType::Uint8);
  }
  if (const TypeInfo* in = ctx.input_type(0)) ctx.set_output_type(0, TypeInfo{in->shape, dtype});
  return {};
}

ShapeResult<void> dequantize_linear(InferenceContext& ctx) {
  TARNEL_TRY(validate_quantization_granularity(ctx));
  const TypeInfo *in = ctx.input_type(0), *scale = ctx.input_type(1);
  // The result's element type is the scale's, so nothing is set until both types are known.
  if (in && scale) ctx.set_output_type(0, TypeInfo{in->shape, scale->dtype});
  return {};
}

ShapeResult<void> dynamic_quantize_linear(InferenceContext& ctx) {
  const TypeInfo* in = ctx.input_type(0);
  if (!in) return {};
  ctx.set_output_type(0, TypeInfo{in->shape, DataType::Uint8});
  // One scale and one zero point cover the whole tensor, hence two scalars.
  ctx.set_output_type(1, TypeInfo{{}, DataType::Float32});
  ctx.set_output_type(2, TypeInfo{{}, DataType::Uint8});
  return {};
}

// Chooses between per-tensor, blocked and per-axis by opset, block_size and scale rank, in that
// order. Extents are compared only when both sides are constant, so success can also mean that too
// little was known.
ShapeResult<void> validate_quantization_granularity(const InferenceContext& ctx) {
  const TypeInfo *x = ctx.input_type(0), *scale = ctx.input_type(1);
  if (ctx.inputs.size() < 2 || !x || !scale) return {};
  const std::string& op = ctx.op_type();
  const size_t r = x->rank(), s = scale->rank();
  const bool opset21 = ctx.opset("") >= 21;
  // Before opset 21 the attribute is ignored and reads as 0, which keeps the blocked branch out of
  // reach.
  const int64_t block = opset21 ? ctx.attr_int("block_size").value_or(0) : 0;
  // Returns before the axis is read, so a scalar scale passes whatever `axis` says.
  if (block == 0 && s == 0) return {};
  if (r == 0) return op_error(op, "non-scalar scale cannot quantize a scalar input");
  const auto axis_attr = ctx.attr_int("axis");
  const int64_t axis_value = axis_attr.value_or(1);
  // Both branches below index x->shape by this value, so it has to be checked against the rank
  // first.
  const size_t axis = TARNEL_TRY(movement::checked_axis(op, axis_value, r));

  if (block != 0) {
    if (s != r) return op_error(op, cat("blocked scale rank ", s, " must match input rank ", r));
    if (block < 0) return op_error(op, "blocked quantization requires a positive block_size");
    const TypeInfo* zero_point = ctx.inputs.size() >= 3 ? ctx.input_type(2) : nullptr;
    if (zero_point && zero_point->rank() != r)
      return op_error(op, cat("blocked zero-point rank ", zero_point->rank(), " must match input rank ", r));
    for (size_t i = 0; i < r; ++i) {
      const auto xi = x->shape[i].as_const();
      if (!xi) continue;
      // Along the axis each block needs one entry, rounded up: extent 10 with block 4 expects (10
      // + 3) / 4 = 3. Other dims must match exactly. The 128-bit sum cannot overflow even for a
      // huge block_size.
      const i128 expected = i == axis ? (i128(*xi) + block - 1) / block : i128(*xi);
      const std::pair<const TypeInfo*, const char*> sides[] = {{scale, "scale"}, {zero_point, "zero-point"}};
      for (const auto& [t, name] : sides) {
        if (!t) continue;
        if (auto got = t->shape[i].as_const(); got && i128(*got) != expected)
          return op_error(op,
                          cat("blocked ", name, " dimension ", i, " is ", *got, ", expected ", i128_text(expected)));
      }
    }
    return {};
  }
  if (s == 1) {
    const auto len = scale->shape[0].as_const(), extent = x->shape[axis].as_const();
    // A length of 1 is not broadcast: it is refused against a known extent of 3.
    if (len && extent && *len != *extent)
      return op_error(op,
                      cat("per-axis scale length ", *len, " does not match input axis ", axis, " extent ", *extent));
    return {};
  }
  // Reached only with no block size and a scale of rank 2 or more. A full-rank scale points to
  // blocked use, so the message names the absent block_size.
  if (s == r && opset21) return op_error(op, "blocked quantization requires a positive block_size");
  return op_error(op, cat("scale rank ", s, " must be 0, 1, or the input rank ", r));
}

}  // namespace tarnel_shape_inference::handlers::data_ops
