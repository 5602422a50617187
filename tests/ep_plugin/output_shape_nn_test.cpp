// Output shapes of the attention, normalization, signal and generator
// strategies, several of which give one shape per node output.
#include "shape_fixture.h"

namespace tarnel_ep_plugin::testing {
namespace {

constexpr DataType F32 = DataType::Float32;
// Passed to T as its second argument to override the element type. Tensors built without it are
// Float32, which is why rows that hand a plain T where an integer operand is needed expect "got
// Float32".
constexpr DataType F16 = DataType::Float16;

// The result is batch, a single head dimension, query length and the strategy's own count. Most
// failing rows start from the valid inputs and spoil one thing, so the message can be tied to that
// check. Query, key and weights may be Float16 as long as they agree, while the bias stays Float32
// even beside half-precision inputs.
TEST(ShapeEvalNn, DsaIndexSelect) {
  // The 16 becomes the last output extent; it comes from the strategy, not from an input.
  const SI s = SI::DsaIndexSelect{16};
  // These extents have to agree with one another: batch 2 is shared, the query's leading {2, 5, 4}
  // equals the weights' shape, its trailing 64 equals the key's, and the bias ends in query length
  // 5 and key length 300. Changing one here means changing its partners, or the valid row turns
  // into an inconsistent one.
  const auto q = T({2, 5, 4, 64}), k = T({2, 300, 64}), w = T({2, 5, 4}), b = T({2, 1, 5, 300});
  // A row holds a name, the strategy, the inputs, the expected shapes and the expected error. A
  // failing row lists no shapes and gives the message, so rewording an error in the evaluator
  // means updating it here too.
  check_shapes({
      {"valid", s, {q, k, w, b}, {{2, 1, 5, 16}}, ""},
      {"half inputs", s, {T({2, 5, 4, 64}, F16), T({2, 300, 64}, F16), T({2, 5, 4}, F16), b}, {{2, 1, 5, 16}}, ""},
      {"three inputs", s, {q, k, w}, {}, "DsaIndexSelect: expected 4 inputs, got 3"},
      {"int key", s, {q, T({2, 300, 64}, DataType::Int8), w, b}, {},
       "DsaIndexSelect: input 1 must be Float32, Float16, or BFloat16"},
      {"mixed types", s, {T({2, 5, 4, 64}, F16), k, w, b}, {}, "DsaIndexSelect: query, key, and weights dtypes must match"},
      {"half bias", s, {q, k, w, T({2, 1, 5, 300}, F16)}, {}, "DsaIndexSelect: attention_bias must be Float32"},
      {"ranks", s, {q, k, T({2, 5, 4, 1}), b}, {}, "DsaIndexSelect: input ranks must be query=4, key=3, weights=3, bias=4"},
      {"inconsistent", s, {q, T({2, 300, 32}), w, b}, {}, "DsaIndexSelect: input dimensions are inconsistent"},
      {"head broadcast", s, {q, k, w, T({2, 4, 5, 300})}, {},
       "DsaIndexSelect: attention_bias head-broadcast dimension must be 1"},
  });
}

// Covers several attention strategies that share one pattern: the first output follows the query
// with a width set by the values, and the present outputs join past and new lengths along
// dimension 2. They differ in where the head counts come from and in how the total length is
// found, which is what the rows vary.
TEST(ShapeEvalNn, AttentionFamilies) {
  // 32 query heads and 8 key/value heads. A query width of 2048 gives a head size of 2048 / 32 =
  // 64, and 8 heads of 64 match the key and value width of 512, hence present shapes of the form
  // {1, 8, length, 64}.
  const SI gqa = SI::GroupQueryAttention{32, 8};
  // Both head counts are zero, which suits rank-4 inputs because their dimension 1 already holds
  // the heads. A rank-3 query or value cannot be split without a count, and the two "needs heads"
  // rows rely on these zeros. The 3 asks for three output shapes.
  const SI onnx3 = SI::Attention{0, 0, 3};
  // Without a total length, the grouped present is past plus query: 100 + 1 = 101. With one it is
  // the larger of past and total, so 51 keeps 100 and 102 grows to 102. In the packed row one
  // width holds query, key and value: 128 / (4 + 2 * 2) = 16 per head, and 4 * 16 = 64 out. The
  // multi-head rows add past to key length, 5 + 7 = 12, not to query length. In the saturating
  // rows 2^40 * 2^30 and kMax + 5 clamp to kMax instead of wrapping.
  check_shapes({
      {"gqa with past", gqa, {T({1, 1, 2048}), T({1, 1, 512}), T({1, 1, 512}), T({1, 8, 100, 64})},
       {{1, 1, 2048}, {1, 8, 101, 64}, {1, 8, 101, 64}}, ""},
      {"gqa without past", gqa, {T({1, 1, 2048}), T({1, 1, 512}), T({1, 1, 512})},
       {{1, 1, 2048}, {1, 8, 1, 64}, {1, 8, 1, 64}}, ""},
      // A cache bound as past and present keeps the past's capacity.
      {"gqa present at the past capacity", gqa,
       {T({1, 1, 2048}), T({1, 1, 512}), T({1, 1, 512}), T({1, 8, 100, 64}), T({1, 8, 100, 64}), I32({50}),
        I32({51}, std::vector<uint64_t>{})},
       {{1, 1, 2048}, {1, 8, 100, 64}, {1, 8, 100, 64}}, ""},
      {"gqa present grows to the total", gqa,
       {T({1, 2, 2048}), T({1, 2, 512}), T({1, 2, 512}), T({1, 8, 100, 64}), T({1, 8, 100, 64}), I32({101}),
        I64({102}, std::vector<uint64_t>{1})},
       {{1, 2, 2048}, {1, 8, 102, 64}, {1, 8, 102, 64}}, ""},
      {"gqa packed, no past", SI::GroupQueryAttention{4, 2},
       {T({2, 3, 128}), absent(), absent(), absent(), absent(), I32({2, 2}), I32({3}, std::vector<uint64_t>{})},
       {{2, 3, 64}, {2, 2, 3, 16}, {2, 2, 3, 16}}, ""},
      {"gqa total on a device", gqa,
       {T({1, 2, 2048}), T({1, 2, 512}), T({1, 2, 512}), T({1, 8, 100, 64}), T({1, 8, 100, 64}), I32({101}),
        on(I32({102}, std::vector<uint64_t>{}), kCuda)},
       {},
       "GroupQueryAttention total_sequence_length is on DeviceId { device_type: Cuda, index: 0 }, which the host "
       "cannot read during shape inference. An EP with device-resident inputs must copy it to the host before "
       "Compute."},
      {"gqa zero heads", SI::GroupQueryAttention{0, 0}, {T({1, 3, 64})}, {{1, 3, 64}, {1, 0, 3, 0}, {1, 0, 3, 0}}, ""},
      {"gqa rank 1", gqa, {T({4})}, {}, "GroupQueryAttention: query rank must be ≥2"},
      {"gqa none", gqa, {}, {}, "GroupQueryAttention: no inputs"},
      {"mha present", SI::MultiHeadAttention{8, 3},
       {T({2, 10, 512}), T({2, 10, 512}), T({2, 10, 512}), absent(), absent(), absent(), T({2, 8, 5, 64})},
       {{2, 10, 512}, {2, 8, 15, 64}, {2, 8, 15, 64}}, ""},
      {"mha value, keys and past of their own sizes", SI::MultiHeadAttention{8, 4},
       {T({2, 10, 512}), T({2, 7, 512}), T({2, 7, 256}), absent(), absent(), absent(), T({2, 8, 5, 64})},
       {{2, 10, 256}, {2, 8, 12, 64}, {2, 8, 12, 32}, {2, 8, 10, 12}}, ""},
      {"mha BNSH key and value", SI::MultiHeadAttention{8, 3},
       {T({2, 10, 512}), T({2, 8, 6, 64}), T({2, 8, 6, 16})}, {{2, 10, 128}, {2, 8, 6, 64}, {2, 8, 6, 16}}, ""},
      {"mha no heads", SI::MultiHeadAttention{0, 3}, {T({2, 10, 512})}, {{2, 10, 512}}, ""},
      {"mha rank 2 query", SI::MultiHeadAttention{8, 2}, {T({2, 10})}, {{2, 10}, {2, 8, 10, 0}}, ""},
      {"mha rank 1", SI::MultiHeadAttention{8, 1}, {T({10})}, {}, "MultiHeadAttention: query rank must be ≥2"},
      {"mha none", SI::MultiHeadAttention{8, 1}, {}, {}, "MultiHeadAttention: no inputs"},
      {"rotary", SI::RotaryEmbedding{}, {T({1, 7, 8, 64}), T({7})}, {{1, 7, 8, 64}}, ""},
      {"rotary none", SI::RotaryEmbedding{}, {}, {}, "RotaryEmbedding: no inputs"},
      {"packed mha", SI::PackedMultiHeadAttention{}, {T({6, 512}), T({6, 512}), T({6, 256})}, {{6, 256}}, ""},
      {"packed mha short", SI::PackedMultiHeadAttention{}, {T({6, 512}), T({6, 512})}, {},
       "PackedMultiHeadAttention: expected at least query, key and value"},
      {"packed mha scalar query", SI::PackedMultiHeadAttention{}, {T({}), T({6}), T({6, 2})}, {},
       "PackedMultiHeadAttention: query must not be rank-0"},
      {"packed mha value rank", SI::PackedMultiHeadAttention{}, {T({6, 512}), T({6}), T({6})}, {},
       "PackedMultiHeadAttention: value rank must be >= 2, got 1"},
      {"onnx rank 4 with past", onnx3,
       {T({2, 8, 10, 64}), T({2, 2, 20, 64}), T({2, 2, 20, 32}), absent(), T({2, 2, 5, 64})},
       {{2, 8, 10, 32}, {2, 2, 25, 64}, {2, 2, 25, 32}}, ""},
      {"onnx rank 3 four outputs", SI::Attention{8, 0, 4}, {T({2, 10, 512}), T({2, 20, 512}), T({2, 20, 256})},
       {{2, 10, 256}, {2, 8, 20, 64}, {2, 8, 20, 32}, {2, 8, 10, 20}}, ""},
      {"onnx no more than four", SI::Attention{0, 0, 6}, {T({1, 2, 3, 4}), T({1, 2, 5, 4}), T({1, 2, 5, 4})},
       {{1, 2, 3, 4}, {1, 2, 5, 4}, {1, 2, 5, 4}, {1, 2, 3, 5}}, ""},
      {"onnx rank 3 query needs heads", onnx3, {T({2, 10, 512}), T({2, 10, 512}), T({2, 10, 512})}, {},
       "Attention: rank-3 query requires q_num_heads"},
      {"onnx rank 3 value needs heads", onnx3, {T({2, 8, 10, 64}), T({2, 10, 512}), T({2, 10, 512})}, {},
       "Attention: rank-3 value requires kv_num_heads"},
      {"onnx query rank 1", onnx3, {T({2}), T({2}), T({2})}, {}, "Attention: query rank must be ≥3 or 4"},
      {"onnx query rank 5", onnx3, {T({1, 1, 1, 1, 1}), T({1}), T({1})}, {}, "Attention: query must be rank 3 or 4, got 5"},
      {"onnx value rank 2", onnx3, {T({1, 1, 1, 1}), T({1}), T({1, 1})}, {}, "Attention: value must be rank 3 or 4, got 2"},
      {"onnx two inputs", onnx3, {T({1, 1, 1, 1}), T({1})}, {}, "Attention: expected at least Q, K, V inputs"},
      {"onnx saturating hidden", SI::Attention{uint64_t{1} << 40, 0, 1},
       {T({1, 1, uint64_t{1} << 40}), T({1, 1, 1, 1}), T({1, 1, 1, uint64_t{1} << 30})}, {{1, 1, kMax}}, ""},
      {"onnx saturating total", SI::Attention{0, 0, 2},
       {T({1, 1, 1, 4}), T({1, 1, 1, 4}), T({1, 1, kMax, 4}), absent(), T({1, 1, 5, 4})},
       {{1, 1, 1, 4}, {1, 1, kMax, 4}}, ""},
  });
}

// The first strategy field, when set, gives the value width directly; otherwise the width is a
// third of the weights' second dimension. That is why weights of width 2048, not divisible by 3,
// pass with an explicit 512 while 1000 fails without one.
TEST(ShapeEvalNn, ContribAttention) {
  // 2304 is 3 * 768, one equal part each for query, key and value, so the default output width
  // equals the input's 768.
  const auto x = T({2, 7, 768}), w = T({768, 2304});
  // The present output stacks key and value in a leading dimension of 2, followed by batch, heads,
  // length and head size. With 12 heads the size is 768 / 12 = 64, and a past of 5 plus 7 new
  // positions gives length 12. Zero heads must be refused before that division, and a width of 100
  // is refused because 12 does not divide it.
  check_shapes({
      {"packed weights", SI::ContribAttention{std::nullopt, 12, 1}, {x, w}, {{2, 7, 768}}, ""},
      {"present", SI::ContribAttention{std::nullopt, 12, 2}, {x, w}, {{2, 7, 768}, {2, 2, 12, 7, 64}}, ""},
      {"present with past", SI::ContribAttention{std::nullopt, 12, 2}, {x, w, T({768}), absent(), T({2, 2, 12, 5, 64})},
       {{2, 7, 768}, {2, 2, 12, 12, 64}}, ""},
      {"explicit v_hidden", SI::ContribAttention{512, 8, 1}, {x, T({768, 2048})}, {{2, 7, 512}}, ""},
      {"weights indivisible", SI::ContribAttention{std::nullopt, 12, 1}, {x, T({768, 1000})}, {},
       "Attention: weights dim1 1000 is not divisible by 3 and qkv_hidden_sizes is absent"},
      {"present without heads", SI::ContribAttention{std::nullopt, 0, 2}, {x, w}, {},
       "Attention: num_heads is required to shape the present output"},
      {"v_hidden indivisible", SI::ContribAttention{100, 12, 2}, {x, w}, {},
       "Attention: v_hidden 100 is not divisible by num_heads 12"},
      {"input rank", SI::ContribAttention{std::nullopt, 12, 1}, {T({7, 768}), w}, {}, "Attention: input rank must be 3, got 2"},
      {"weights rank", SI::ContribAttention{std::nullopt, 12, 1}, {x, T({2304})}, {}, "Attention: weights rank must be 2, got 1"},
      {"one input", SI::ContribAttention{std::nullopt, 12, 1}, {x}, {}, "Attention: expected at least input and weights"},
  });
}

// Two strategies whose extra outputs are sized differently from the main one: normalization
// statistics collapse dimensions to 1, and the convolution state keeps kernel width minus one
// positions.
TEST(ShapeEvalNn, NormalizationAndConvState) {
  // Statistics keep the dimensions before the axis and set the rest to 1: for {2, 5, 8}, axis -1
  // gives {2, 5, 1} and axis 1 gives {2, 1, 1}. Valid axes for rank 3 run from -3 to 2, so 3 and
  // -4 sit just outside. An output index listed in the first field, here 3, takes the input's full
  // shape instead. For the convolution, kernel width 4 leaves a state of 3, and width 0 is
  // rejected since it has no such predecessor.
  check_shapes({
      {"layer norm stats", SI::LayerNorm{{}, -1, 3}, {T({2, 5, 8}), T({8}), T({8})}, {{2, 5, 8}, {2, 5, 1}, {2, 5, 1}}, ""},
      {"layer norm axis 1", SI::LayerNorm{{}, 1, 2}, {T({2, 5, 8})}, {{2, 5, 8}, {2, 1, 1}}, ""},
      {"layer norm one output", SI::LayerNorm{{}, 0, 1}, {T({2, 5, 8})}, {{2, 5, 8}}, ""},
      {"skip layer norm sum output", SI::LayerNorm{{3}, -1, 4}, {T({2, 5, 8}), T({2, 5, 8})},
       {{2, 5, 8}, {2, 5, 1}, {2, 5, 1}, {2, 5, 8}}, ""},
      {"layer norm axis", SI::LayerNorm{{}, 3, 3}, {T({2, 5, 8})}, {}, "LayerNorm: axis 3 out of range for rank 3"},
      {"layer norm negative axis", SI::LayerNorm{{}, -4, 1}, {T({2, 5, 8})}, {}, "LayerNorm: axis -4 out of range for rank 3"},
      {"layer norm none", SI::LayerNorm{{}, -1, 1}, {}, {}, "LayerNorm: no inputs"},
      {"causal conv", SI::CausalConvWithState{}, {T({1, 64, 10}), T({64, 1, 4})}, {{1, 64, 10}, {1, 64, 3}}, ""},
      {"causal conv input rank", SI::CausalConvWithState{}, {T({64, 10}), T({64, 1, 4})}, {},
       "CausalConvWithState: input must be rank 3 (batch, channels, length), got [64, 10]"},
      {"causal conv weight rank", SI::CausalConvWithState{}, {T({1, 64, 10}), T({64, 4})}, {},
       "CausalConvWithState: weight must be rank 3 (channels, 1, k), got [64, 4]"},
      {"causal conv zero kernel", SI::CausalConvWithState{}, {T({1, 64, 10}), T({64, 1, 0})}, {},
       "CausalConvWithState: kernel width must be non-zero"},
      {"causal conv one input", SI::CausalConvWithState{}, {T({1, 64, 10})}, {},
       "CausalConvWithState: needs input and weight, got 1 inputs"},
  });
}

// These strategies read element values, not just extents, so the rows also cover element type,
// sign, count and memory layout of the operand that is read.
TEST(ShapeEvalNn, GeneratorsFromInputValues) {
  // The -7 entries are filler between the real values. A reader that ignored the stride would take
  // 2, -7, 1 and fail on the negative dimension, so a mistake cannot pass unnoticed.
  In strided = I64({2, -7, 1, -7, 4, -7});
  // Three elements are visible although six are stored.
  strided.dims = {3};
  // The stride counts elements, not bytes: indices 0, 2 and 4 are read, giving 2, 1, 4.
  strided.strides = {2};
  In empty_shape_null = I64({});
  // A tensor with no elements may come with a null data pointer. Expand must accept it as a rank-0
  // target, which leaves the data shape {3, 1} unchanged, and not report it as unreadable.
  empty_shape_null.null_data = true;
  // An expected {{}} is one rank-0 shape, whereas {} is no shape at all. Expand broadcasts both
  // ways, so {3, 1} with {2, 1, 4} gives {2, 3, 4}. Tile multiplies per dimension, zero repeats
  // included, and must catch 8 * 2^62 = 2^65, which does not fit in 64 bits. Window takes the
  // first element of a vector, so {7, 9} gives 7, but an operand with no elements is an error.
  check_shapes({
      {"constant of shape", SI::ConstantOfShape{}, {I64({2, 0, 3})}, {{2, 0, 3}}, ""},
      {"constant of shape int32", SI::ConstantOfShape{}, {I32({4, 5})}, {{4, 5}}, ""},
      {"constant of shape scalar", SI::ConstantOfShape{}, {I64({})}, {{}}, ""},
      {"constant of shape negative", SI::ConstantOfShape{}, {I64({-1})}, {},
       "ConstantOfShape: dimension must be non-negative, got -1"},
      {"constant of shape float", SI::ConstantOfShape{}, {T({2})}, {}, "ConstantOfShape shape must be Int32 or Int64, got Float32"},
      {"constant of shape none", SI::ConstantOfShape{}, {}, {}, "ConstantOfShape: expected 1 input"},
      {"expand", SI::Expand{}, {T({3, 1}), I64({2, 1, 4})}, {{2, 3, 4}}, ""},
      {"expand strided shape", SI::Expand{}, {T({1}), strided}, {{2, 1, 4}}, ""},
      {"expand empty shape without data", SI::Expand{}, {T({3, 1}), empty_shape_null}, {{3, 1}}, ""},
      {"expand negative", SI::Expand{}, {T({3}), I64({-2})}, {}, "Expand: target dimension must be non-negative, got -2"},
      {"expand incompatible", SI::Expand{}, {T({3}), I64({2})}, {},
       "Expand: broadcast failed: broadcast incompatible: [3] vs [2]"},
      {"expand one input", SI::Expand{}, {T({3})}, {}, "Expand: expected 2 inputs (data, shape), got 1"},
      {"tile", SI::Tile{}, {T({2, 3}), I64({2, 0})}, {{4, 0}}, ""},
      {"tile count", SI::Tile{}, {T({2, 3}), I64({2})}, {}, "Tile: repeats has 1 entries but the input has rank 2"},
      {"tile negative", SI::Tile{}, {T({2, 3}), I64({1, -1})}, {}, "Tile: repeats must be non-negative, got -1"},
      {"tile overflow", SI::Tile{}, {T({8}), I64({int64_t{1} << 62})}, {}, "Tile: output extent overflow"},
      {"tile one input", SI::Tile{}, {T({8})}, {}, "Tile: expected 2 inputs (data, repeats), got 1"},
      {"window", SI::Window{}, {I64({10}, std::vector<uint64_t>{})}, {{10}}, ""},
      {"window int32 vector", SI::Window{}, {I32({7, 9})}, {{7}}, ""},
      {"window negative", SI::Window{}, {I64({-3}, std::vector<uint64_t>{})}, {}, "Window: size must be non-negative, got -3"},
      {"window empty", SI::Window{}, {I64({})}, {}, "Window size holds no element"},
      {"window float", SI::Window{}, {T({})}, {}, "Window size must be Int32 or Int64, got Float32"},
      {"window none", SI::Window{}, {}, {}, "Window: expected 1 input (size)"},
  });
}

// The signal axis takes the transform length, or length / 2 + 1 when onesided, and the last
// dimension becomes 2 for real and complex input alike. The length is the axis's own extent unless
// an input supplies one.
TEST(ShapeEvalNn, Dft) {
  // Fields are the onesided flag, an optional axis attribute and the default axis used when no
  // axis is given. Here length 16 gives 9 and odd length 7 gives 4.
  const SI onesided = SI::Dft{true, std::nullopt, 1};
  const SI full = SI::Dft{false, std::nullopt, 1};
  // The empty dimension list makes a rank-0 tensor holding one value. A one-element vector is
  // accepted for the length as well, as the odd-length row shows.
  const auto scalar = [](int64_t v) { return I64({v}, std::vector<uint64_t>{}); };
  // An attribute axis of 0 overrides the default of 1, so extent 8 becomes 5. Operands with no
  // elements count as not given. A negative axis is resolved against the rank first, so -1 lands
  // on the complex component dimension and is refused.
  check_shapes({
      {"onesided default axis", onesided, {T({4, 16, 1})}, {{4, 9, 2}}, ""},
      {"length input", full, {T({4, 16, 1}), scalar(32)}, {{4, 32, 2}}, ""},
      {"onesided odd length", onesided, {T({4, 16, 2}), I32({7})}, {{4, 4, 2}}, ""},
      {"default axis -2", SI::Dft{false, std::nullopt, -2}, {T({3, 4, 16, 2})}, {{3, 4, 16, 2}}, ""},
      {"axis attribute", SI::Dft{true, 0, 1}, {T({8, 4, 1})}, {{5, 4, 2}}, ""},
      {"axis input wins", SI::Dft{false, 0, 1}, {T({8, 4, 1}), absent(), scalar(1)}, {{8, 4, 2}}, ""},
      {"empty length and axis inputs are ignored", full, {T({4, 16, 1}), I64({}), I64({})}, {{4, 16, 2}}, ""},
      {"axis input complex dim", full, {T({4, 16, 1}), absent(), scalar(-1)}, {},
       "DFT: the signal axis cannot be the complex component dimension"},
      {"axis out of range", SI::Dft{false, 5, 1}, {T({4, 16, 1})}, {}, "DFT axis 5 out of range for rank 3"},
      {"negative length", full, {T({4, 16, 1}), scalar(-4)}, {}, "DFT: dft_length must be non-negative, got -4"},
      {"float length", full, {T({4, 16, 1}), T({1})}, {}, "DFT dft_length must be Int32 or Int64, got Float32"},
      {"rank 1", full, {T({16})}, {},
       "DFT: input must have rank >= 2 (signal axis plus complex component dim), got 1"},
      {"last dimension", full, {T({4, 16, 3})}, {}, "DFT: last dimension must be 1 (real) or 2 (complex), got 3"},
      {"no inputs", full, {}, {}, "DFT: expected at least 1 input"},
  });
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
