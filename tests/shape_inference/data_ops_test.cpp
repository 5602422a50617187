// Shape, Size, Constant, ConstantOfShape, Cast and the other relabelling
// rules, the quantization operators and their granularity check.
#include "shape_inference/handlers/data_ops.h"

#include <gtest/gtest.h>

#include "rule_fixture.h"

namespace tarnel_shape_inference::handlers::data_ops {
namespace {

using namespace tarnel_shape_inference::test;

// Tables of nodes are run through the inference rules, and the rendered outputs are compared with
// expected text. A row holds a label, a node, its inputs and the expected result: type and shape,
// then known element values after `=`. A lone `-` means the rule could not decide, while text
// starting with "op" is the error it reported. Rows that end in a number set the opset, because
// the quantization checks depend on it. The symbol below is shared by the tables and renders as
// `s1`.
const Sym n{1};

// Negative `start` and `end` count from the rank and are then clamped to it, so no value is an
// error. With rank 3, start -2 becomes 1 and leaves {s1, 4}; end -5 becomes -2, clamps to 0 and
// leaves an empty list; start 5 clamps to 3 with the same effect. An end before the start is empty
// too.
TEST(DataOpsRulesTest, ShapeAndSizeDescribeTheirInput) {
  const NodeIo x = f32({2, n, 4});
  run_table(shape, {
      {"all", NodeBuilder("Shape"), {x}, "Int64[3] ={2, s1, 4}"},
      {"start -2", NodeBuilder("Shape").attr("start", -2), {x}, "Int64[2] ={s1, 4}"},
      {"end -5", NodeBuilder("Shape").attr("end", -5), {x}, "Int64[0] ={}"},
      {"start 5", NodeBuilder("Shape").attr("start", 5), {x}, "Int64[0] ={}"},
      {"start 1 end 2", NodeBuilder("Shape").attr("start", 1).attr("end", 2), {x}, "Int64[1] ={s1}"},
      {"end before start", NodeBuilder("Shape").attr("start", 2).attr("end", 1), {x}, "Int64[0] ={}"},
      {"unknown", NodeBuilder("Shape"), {unknown()}, "-"},
  });
  // The count is the product of the extents, so a scalar has 1 element, the empty product. A
  // symbol stays in the product as 2*s1. Constant products must fit the signed range: 2^32 * 2^32
  // is 2^64 and is refused instead of wrapping to 0. A negative extent gets the same message.
  run_table(size, {
      {"constant", NodeBuilder("Size"), {f32({2, 3})}, "Int64[] =6"},
      {"symbolic", NodeBuilder("Size"), {f32({2, n})}, "Int64[] =2*s1"},
      {"scalar", NodeBuilder("Size"), {f32({})}, "Int64[] =1"},
      {"too many elements", NodeBuilder("Size"), {f32({int64_t{4294967296}, int64_t{4294967296}})},
       "op `Size`: input element count exceeds isize::MAX"},
      {"above the signed range", NodeBuilder("Size"), {f32({int64_t{4294967296}, int64_t{4294967295}, 3})},
       "op `Size`: input element count exceeds isize::MAX"},
      {"negative extent", NodeBuilder("Size"), {f32({-1, 2})}, "op `Size`: input element count exceeds isize::MAX"},
  });
}

TEST(DataOpsRulesTest, ConstantsAndTheirValues) {
  // The attribute's name, not its payload, sets the type: `value_float` holding the integer 3
  // still gives a Float32 scalar. A payload of the wrong kind, such as a single int in
  // `value_ints`, leaves the output undecided and is no error. Integer values are carried for
  // scalars and lists; floats and the 2x1 matrix keep only type and shape.
  run_table(constant, {
      {"ints", NodeBuilder("Constant", 0).attr("value_ints", {3, 4}), {}, "Int64[2] ={3, 4}"},
      {"int", NodeBuilder("Constant", 0).attr("value_int", 7), {}, "Int64[] =7"},
      {"float of any kind", NodeBuilder("Constant", 0).attr("value_float", 3), {}, "Float32[]"},
      {"floats", NodeBuilder("Constant", 0).attr("value_floats", Attribute::Floats({1, 2, 3})), {}, "Float32[3]"},
      {"small int tensor", NodeBuilder("Constant", 0).attr("value", Attribute::Tensor(tensor<int32_t>(DataType::Int32, {2}, {5, -1}))),
       {}, "Int32[2] ={5, -1}"},
      {"matrix tensor", NodeBuilder("Constant", 0).attr("value", Attribute::Tensor(tensor<int32_t>(DataType::Int32, {2, 1}, {5, -1}))),
       {}, "Int32[2, 1]"},
      {"nothing usable", NodeBuilder("Constant", 0).attr("value_ints", 3), {}, "-"},
  });
  // Makes a ConstantOfShape node with the given fill; rows that test the default fill or a node
  // with no inputs use NodeBuilder directly.
  auto cos = [](Attribute value) { return NodeBuilder("ConstantOfShape").attr("value", std::move(value)); };
  const Attribute seven = Attribute::Tensor(tensor<int64_t>(DataType::Int64, {1}, {7}));
  // The input's values become the output's extents. The fill is repeated as known values only when
  // it is an integer, all extents are constant and the count is small: 2*3 gives six sevens, while
  // 2*600 = 1200 keeps just the shape. An empty shape list gives a scalar with one value. An input
  // whose length is known but whose values are not leaves even the type undecided, yet a rank 2
  // shape input is an error without any values.
  run_table(constant_of_shape, {
      {"filled", cos(seven), {values({2, 3})}, "Int64[2, 3] ={7, 7, 7, 7, 7, 7}"},
      {"too many to carry", cos(seven), {values({2, 600})}, "Int64[2, 600]"},
      {"float fill", cos(Attribute::Tensor(tensor<float>(DataType::Float32, {1}, {1.5f}))), {values({2})}, "Float32[2]"},
      {"default Float32", NodeBuilder("ConstantOfShape"), {values({n, 2})}, "Float32[s1, 2]"},
      {"symbolic extent carries no values", cos(seven), {values({n})}, "Int64[s1]"},
      {"scalar output", cos(seven), {values({})}, "Int64[] ={7}"},
      {"negative extent", cos(seven), {values({2, -1})},
       "op `ConstantOfShape`: shape extent -1 is outside 0..=isize::MAX"},
      {"values unknown", cos(seven), {typed(DataType::Int64, {2})}, "-"},
      {"rank 2 shape input", cos(seven), {typed(DataType::Int64, {2, 1})},
       "op `ConstantOfShape`: input #0 has invalid rank 2 (shape input must be a 1-D tensor)"},
      {"no inputs", NodeBuilder("ConstantOfShape", 0), {}, "-"},
  });
}

TEST(DataOpsRulesTest, CastsAndCopies) {
  // Known values, symbols included, survive a cast to Int64 or Int32 and are dropped for Float32.
  // They also pass through when the input has no type, though the output then has none either.
  // Only the low 32 bits of `to` count, so 2^32 + 7 acts as 7 and selects Int64.
  run_table(cast, {
      {"to Int64 keeps values", NodeBuilder("Cast").attr("to", 7), {values({2, 3})}, "Int64[2] ={2, 3}"},
      {"to Int32 relabels values", NodeBuilder("Cast").attr("to", 6), {values({2, n})}, "Int32[2] ={2, s1}"},
      {"to Float32 drops values", NodeBuilder("Cast").attr("to", 1), {values({2, 3})}, "Float32[2]"},
      {"values without type", NodeBuilder("Cast").attr("to", 7), {untyped_values({4})}, "- ={4}"},
      {"code 0", NodeBuilder("Cast").attr("to", 0), {values({2})}, "op `Cast`: unknown target dtype 0"},
      {"code 27", NodeBuilder("Cast").attr("to", 27), {values({2})}, "op `Cast`: unknown target dtype 27"},
      {"low 32 bits decide", NodeBuilder("Cast").attr("to", int64_t{(1LL << 32) + 7}), {values({2})}, "Int64[1] ={2}"},
      {"to as a float", NodeBuilder("Cast").attr("to", 7.0f), {values({2})},
       "op `Cast`: attribute `to` is missing or has the wrong type"},
  });
  // The shape comes from input 0 and only the type from input 1, whose scalar shape plays no part.
  run_table(cast_like, {{"like", NodeBuilder("CastLike", 2), {f32({3}), typed(DataType::Float16, {})}, "Float16[3]"}});
  run_table(identity, {{"copy", NodeBuilder("Identity"), {values({n, 2})}, "Int64[2] ={s1, 2}"}});
  // The second output is the mask: always Bool here, with the shape of the data input.
  run_table(dropout, {{"mask", NodeBuilder("Dropout", 1, 2), {f32({2, n})}, "Float32[2, s1] | Bool[2, s1]"}});
  // `dtype` overrides the input's type. Code 0 is an unknown type and an error here, unlike
  // `output_dtype` of QuantizeLinear below, where 0 means that none was given.
  run_table(eye_like, {
      {"input type", NodeBuilder("EyeLike"), {typed(DataType::Int32, {3, 4})}, "Int32[3, 4]"},
      {"dtype", NodeBuilder("EyeLike").attr("dtype", 11), {typed(DataType::Int32, {3, 4})}, "Float64[3, 4]"},
      {"dtype 0", NodeBuilder("EyeLike").attr("dtype", 0), {typed(DataType::Int32, {3, 4})},
       "op `EyeLike`: unknown output dtype 0"},
      {"rank 3", NodeBuilder("EyeLike"), {f32({2, 3, 4})}, "op `EyeLike`: input #0 has invalid rank 3 (input must be a rank-2 tensor)"},
  });
}

TEST(DataOpsRulesTest, QuantizationTypes) {
  const NodeIo x = f32({4, 6}), scale = f32({});
  // A zero point that is present decides the type. If its type is unknown the result stays
  // undecided, because falling back to Uint8 could be wrong. Only without a zero point does
  // `output_dtype` apply, and Uint8 after that. When both are known they must agree.
  run_table(quantize_linear, {
      {"default Uint8", NodeBuilder("QuantizeLinear", 2), {x, scale}, "Uint8[4, 6]"},
      {"zero point decides", NodeBuilder("QuantizeLinear", 3), {x, scale, typed(DataType::Int8, {})}, "Int8[4, 6]"},
      {"zero point unknown", NodeBuilder("QuantizeLinear", 3), {x, scale, unknown()}, "-"},
      {"zero point slot empty", NodeBuilder("QuantizeLinear", 3).absent(2).attr("output_dtype", 3), {x, scale}, "Int8[4, 6]"},
      {"output_dtype mismatch", NodeBuilder("QuantizeLinear", 3).attr("output_dtype", 3), {x, scale, typed(DataType::Uint8, {})},
       "op `QuantizeLinear`: output_dtype does not match y_zero_point dtype"},
      {"output_dtype 0 means none", NodeBuilder("QuantizeLinear", 3).attr("output_dtype", 0), {x, scale, typed(DataType::Uint8, {})},
       "Uint8[4, 6]"},
      {"output_dtype unknown", NodeBuilder("QuantizeLinear", 2).attr("output_dtype", 40), {x, scale},
       "op `QuantizeLinear`: unknown output_dtype 40"},
  });
  // The output takes its type from the scale, not from the quantized input.
  run_table(dequantize_linear, {
      {"scale type", NodeBuilder("DequantizeLinear", 2), {typed(DataType::Int8, {4, 6}), typed(DataType::Float16, {})}, "Float16[4, 6]"},
  });
  run_table(dynamic_quantize_linear, {
      {"three outputs", NodeBuilder("DynamicQuantizeLinear", 1, 3), {f32({4, n})}, "Uint8[4, s1] | Float32[] | Uint8[]"},
  });
}

TEST(DataOpsRulesTest, QuantizationGranularity) {
  // Two inputs are data and scale; pass 3 to add a zero point.
  auto q = [](size_t inputs = 2) { return NodeBuilder("DequantizeLinear", inputs); };
  // The extents differ, so a check made against the wrong axis would show up in the message.
  const NodeIo x = typed(DataType::Int8, {4, 6});
  // The scale's rank picks the check: 0 is per tensor, 1 per axis, and the input's rank is
  // blocked, which needs opset 21 and a positive `block_size`. On the blocked axis the extent is
  // rounded up, so 6 in blocks of 4 expects 2; other axes must equal the input. Symbolic extents
  // are skipped, which is why s1 against 3 passes and the fault is found on axis 1. `axis`
  // defaults to 1, hence out of range for a rank 1 input. A zero point must follow the same
  // blocked layout.
  run_table(dequantize_linear, {
      {"blocked", q().attr("block_size", 4).attr("axis", 1), {x, f32({4, 2})}, "Float32[4, 6]", 21},
      {"blocked extent", q().attr("block_size", 4).attr("axis", 1), {x, f32({4, 3})},
       "op `DequantizeLinear`: blocked scale dimension 1 is 3, expected 2", 21},
      {"blocked zero point", q(3).attr("block_size", 4).attr("axis", 1), {x, f32({4, 2}), typed(DataType::Int8, {5, 2})},
       "op `DequantizeLinear`: blocked zero-point dimension 0 is 5, expected 4", 21},
      {"blocked zero point rank", q(3).attr("block_size", 4), {x, f32({4, 2}), typed(DataType::Int8, {4})},
       "op `DequantizeLinear`: blocked zero-point rank 1 must match input rank 2", 21},
      {"blocked scale rank", q().attr("block_size", 4), {x, f32({4})},
       "op `DequantizeLinear`: blocked scale rank 1 must match input rank 2", 21},
      {"negative block", q().attr("block_size", -4), {x, f32({4, 2})},
       "op `DequantizeLinear`: blocked quantization requires a positive block_size", 21},
      {"symbolic extents skipped", q().attr("block_size", 4), {typed(DataType::Int8, {n, 6}), f32({3, 9})},
       "op `DequantizeLinear`: blocked scale dimension 1 is 9, expected 2", 21},
      {"full-rank scale without block", q(), {x, f32({4, 6})},
       "op `DequantizeLinear`: blocked quantization requires a positive block_size", 21},
      {"full-rank scale before blocks", q().attr("block_size", 4), {x, f32({4, 6})},
       "op `DequantizeLinear`: scale rank 2 must be 0, 1, or the input rank 2", 19},
      {"rank 3 scale", q(), {x, f32({1, 1, 1})}, "op `DequantizeLinear`: scale rank 3 must be 0, 1, or the input rank 2", 21},
      {"per-axis length", q(), {x, f32({5})},
       "op `DequantizeLinear`: per-axis scale length 5 does not match input axis 1 extent 6", 21},
      {"per-axis match", q().attr("axis", 0), {x, f32({4})}, "Float32[4, 6]", 21},
      {"per-axis on rank 1", q(), {typed(DataType::Int8, {6}), f32({6})},
       "op `DequantizeLinear`: axis 1 is out of range for rank 1", 21},
      {"scalar input", q(), {typed(DataType::Int8, {}), f32({1})},
       "op `DequantizeLinear`: non-scalar scale cannot quantize a scalar input", 21},
      {"per-tensor", q(), {typed(DataType::Int8, {}), f32({})}, "Float32[]", 21},
  });
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers::data_ops
