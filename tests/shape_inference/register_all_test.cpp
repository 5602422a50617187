// The default registry against the full handler table: every key, since
// version and handler, and the version lookups that pick between them.
#include "shape_inference/handlers/register_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "rule_fixture.h"
#include "shape_inference/handlers/container.h"
#include "shape_inference/handlers/custom_ops.h"
#include "shape_inference/handlers/data_ops.h"
#include "shape_inference/handlers/einsum.h"
#include "shape_inference/handlers/elementwise.h"
#include "shape_inference/handlers/generator.h"
#include "shape_inference/handlers/linalg.h"
#include "shape_inference/handlers/loss.h"
#include "shape_inference/handlers/ml.h"
#include "shape_inference/handlers/movement/concat_slice.h"
#include "shape_inference/handlers/movement/resize.h"
#include "shape_inference/handlers/movement/scatter.h"
#include "shape_inference/handlers/movement/space_depth.h"
#include "shape_inference/handlers/movement/split_gather.h"
#include "shape_inference/handlers/movement/transform.h"
#include "shape_inference/handlers/norm.h"
#include "shape_inference/handlers/pooling.h"
#include "shape_inference/handlers/recurrent.h"
#include "shape_inference/handlers/selection.h"
#include "shape_inference/handlers/sequence.h"
#include "shape_inference/handlers/signal.h"
#include "shape_inference/registry.h"

namespace tarnel_shape_inference::handlers {
namespace {

using Reg = InferenceRegistry::Registration;

// One handler's rows: (domain, op type, since).
struct Rows {
  // Handlers are compared by identity further down, so a row passes only if the registry holds
  // this same function and not merely one that behaves alike.
  ShapeHandler handler;
  // The last element is the first operator-set version the row applies to. The row stays in force
  // until a later row for the same domain and op type takes over.
  std::vector<std::tuple<const char*, const char*, uint64_t>> rows;
};

// The table as written down independently of the code that registers it.
std::vector<Reg> expected_table() {
  const char* ms = "com.microsoft";
  const char* ml_d = "ai.onnx.ml";
  const char* vq = "pkg.vorq";
  // Rows are grouped by the function that serves them, so an op can sit under a handler named
  // after a different one: Softmax is listed under norm::rotary_embedding, and MoE under
  // custom_ops::kv_cache_capacity_append. Versions that share a handler still need one row each,
  // as with the six QuantizeLinear rows, because every row counts towards the total. When a rule
  // is registered, moved or split by version, edit this list by hand to match; building it from
  // the registration code would leave the test comparing that code with itself.
  std::vector<Rows> groups = {
      {custom_ops::index_share, {{vq, "IndexShare", 1}}},
      {custom_ops::linear_attention, {{ms, "LinearAttention", 1}, {"", "LinearAttention", 1}}},
      {custom_ops::rotary_embedding, {{ms, "RotaryEmbedding", 1}, {ml_d, "Binarizer", 1}, {ml_d, "Imputer", 1}}},
      {custom_ops::sparse_kv_gather, {{vq, "SparseKvGather", 1}}},
      {custom_ops::varlen_attention, {{vq, "VarlenAttention", 1}}},
      {custom_ops::causal_conv_with_state, {{ms, "CausalConvWithState", 1}, {"", "CausalConvWithState", 27}}},
      {custom_ops::gather_block_quantized, {{ms, "GatherBlockQuantized", 1}}},
      {custom_ops::kv_cache_capacity_append,
       {{ms, "MoE", 1}, {ms, "QMoE", 1}, {vq, "BlockQuantizedMoE", 1}, {vq, "KvCacheCapacityAppend", 1}}},
      {custom_ops::compressed_sparse_attention, {{vq, "CompressedSparseAttention", 1}, {ms, "CompressedSparseAttention", 1}}},
      {ml::float_output, {{ml_d, "Normalizer", 1}, {ml_d, "Scaler", 1}}},
      {ml::label_encoder, {{ml_d, "LabelEncoder", 2}, {ml_d, "LabelEncoder", 4}}},
      {ml::label_encoder_v1, {{ml_d, "CategoryMapper", 1}, {ml_d, "LabelEncoder", 1}}},
      {ml::array_feature_extractor, {{ml_d, "ArrayFeatureExtractor", 1}}},
      {ml::string_normalizer, {{"", "StringNormalizer", 10}}},
      {ml::tf_idf_vectorizer, {{"", "TfIdfVectorizer", 9}}},
      {einsum::einsum, {{"", "Einsum", 12}}},
      {recurrent::gru_pre_14, {{"", "RNN", 1}, {"", "GRU", 1}}},
      {recurrent::gru_14, {{"", "RNN", 14}, {"", "GRU", 14}}},
      {recurrent::lstm_pre_14, {{"", "LSTM", 1}}},
      {recurrent::lstm_14, {{"", "LSTM", 14}}},
      {elementwise::unary,
       {{"", "Relu", 1},         {"", "Erf", 1},         {"", "Tanh", 1},
        {"", "Sigmoid", 1},      {"", "Sqrt", 1},        {"", "Exp", 1},
        {"", "Log", 1},          {"", "Neg", 1},         {"", "Abs", 1},
        {"", "Sin", 1},          {"", "Cos", 1},         {"", "Reciprocal", 1},
        {"", "Softplus", 1},     {"", "Softsign", 1},    {"", "Floor", 1},
        {"", "Ceil", 1},         {"", "Round", 1},       {"", "Sign", 1},
        {"", "Acos", 7},         {"", "Asin", 7},        {"", "Atan", 7},
        {"", "Tan", 7},          {"", "Acosh", 9},       {"", "Asinh", 9},
        {"", "Atanh", 9},        {"", "Cosh", 9},        {"", "Sinh", 9},
        {"", "Clip", 1},         {"", "Elu", 1},         {"", "HardSigmoid", 1},
        {"", "LeakyRelu", 1},    {"", "Selu", 6},        {"", "ThresholdedRelu", 10},
        {"", "Shrink", 9},       {"", "Celu", 12},       {"", "HardSwish", 14},
        {"", "Mish", 18},        {"", "Hardmax", 13},    {"", "LpNormalization", 1},
        {"", "GroupNormalization", 18}, {"", "GroupNormalization", 21}, {"", "Gelu", 20},
        {"", "Swish", 24},       {"", "BitwiseNot", 18}, {"", "LRN", 1},
        {"", "MeanVarianceNormalization", 9}, {"", "ReverseSequence", 10}, {ms, "Gelu", 1},
        {ms, "FastGelu", 1},     {ms, "BiasGelu", 1},    {ms, "QuickGelu", 1},
        {ms, "Silu", 1}}},
      {elementwise::binary,
       {{"", "Add", 1}, {"", "Sub", 1}, {"", "Mul", 1}, {"", "Div", 1}, {"", "Pow", 1}, {"", "Mod", 10},
        {"", "BitShift", 11}, {"", "BitwiseAnd", 18}, {"", "BitwiseOr", 18}, {"", "BitwiseXor", 18}, {"", "PRelu", 16}}},
      {elementwise::boolean_binary,
       {{"", "Less", 1}, {"", "Greater", 1}, {"", "Equal", 1}, {"", "And", 1}, {"", "Or", 1}, {"", "Xor", 1},
        {"", "LessOrEqual", 12}, {"", "GreaterOrEqual", 12}}},
      {elementwise::logical_not, {{"", "Not", 1}, {"", "IsNaN", 9}, {"", "IsInf", 10}}},
      {elementwise::variadic, {{"", "Min", 1}, {"", "Max", 1}, {"", "Sum", 1}, {"", "Mean", 1}}},
      {elementwise::where_op, {{"", "Where", 1}}},
      {data_ops::shape, {{"", "Shape", 1}}},
      {data_ops::size, {{"", "Size", 1}}},
      {data_ops::constant, {{"", "Constant", 1}}},
      {data_ops::constant_of_shape, {{"", "ConstantOfShape", 1}}},
      {data_ops::cast, {{"", "Cast", 1}}},
      {data_ops::cast_like, {{"", "CastLike", 1}}},
      {data_ops::identity, {{"", "Identity", 1}}},
      {data_ops::dropout, {{"", "Dropout", 1}}},
      {data_ops::eye_like, {{"", "EyeLike", 9}}},
      {data_ops::quantize_linear,
       {{"", "QuantizeLinear", 10}, {"", "QuantizeLinear", 13}, {"", "QuantizeLinear", 19}, {"", "QuantizeLinear", 21},
        {"", "QuantizeLinear", 23}, {"", "QuantizeLinear", 25}}},
      {data_ops::dequantize_linear,
       {{"", "DequantizeLinear", 10}, {"", "DequantizeLinear", 13}, {"", "DequantizeLinear", 19},
        {"", "DequantizeLinear", 21}, {"", "DequantizeLinear", 23}, {"", "DequantizeLinear", 25}}},
      {data_ops::dynamic_quantize_linear, {{"", "DynamicQuantizeLinear", 11}}},
      {movement::split_gather::split, {{"", "Split", 1}}},
      {movement::split_gather::gather, {{"", "Gather", 1}}},
      {movement::split_gather::gather_elements, {{"", "GatherElements", 1}}},
      {movement::split_gather::gather_nd, {{"", "GatherND", 11}, {"", "GatherND", 12}, {"", "GatherND", 13}}},
      {movement::scatter::scatter_elements,
       {{"", "Scatter", 9}, {"", "ScatterElements", 11}, {"", "ScatterElements", 13}, {"", "ScatterElements", 16}}},
      {movement::scatter::scatter_nd,
       {{"", "ScatterND", 11}, {"", "ScatterND", 13}, {"", "ScatterND", 16}, {"", "ScatterND", 18}}},
      {movement::scatter::tensor_scatter, {{"", "TensorScatter", 24}}},
      {movement::scatter::trilu, {{"", "Trilu", 14}}},
      {container::sequence_empty, {{"", "SequenceEmpty", 11}}},
      {container::sequence_construct, {{"", "SequenceConstruct", 11}}},
      {container::sequence_length, {{"", "SequenceLength", 11}}},
      {container::sequence_at, {{"", "SequenceAt", 11}}},
      {container::sequence_insert, {{"", "SequenceInsert", 11}}},
      {container::sequence_erase, {{"", "SequenceErase", 11}}},
      {container::split_to_sequence, {{"", "SplitToSequence", 11}}},
      {container::concat_from_sequence, {{"", "ConcatFromSequence", 11}}},
      {generator::random, {{"", "RandomNormal", 1}, {"", "RandomUniform", 1}}},
      {generator::random_like, {{"", "RandomNormalLike", 1}, {"", "RandomUniformLike", 1}, {"", "Bernoulli", 15}}},
      {generator::multinomial, {{"", "Multinomial", 7}}},
      {selection::arg_reduce,
       {{"", "ArgMax", 1}, {"", "ArgMax", 11}, {"", "ArgMax", 12}, {"", "ArgMax", 13}, {"", "ArgMin", 1},
        {"", "ArgMin", 11}, {"", "ArgMin", 12}, {"", "ArgMin", 13}}},
      {selection::top_k_v1, {{"", "TopK", 1}}},
      {selection::top_k_v10, {{"", "TopK", 10}, {"", "TopK", 11}}},
      {selection::non_zero, {{"", "NonZero", 9}, {"", "NonZero", 13}}},
      {selection::non_max_suppression, {{"", "NonMaxSuppression", 10}}},
      {selection::one_hot, {{"", "OneHot", 9}, {"", "OneHot", 11}}},
      {selection::compress, {{"", "Compress", 9}, {"", "Compress", 11}}},
      {selection::unique, {{"", "Unique", 11}}},
      {linalg::matmul, {{"", "MatMul", 1}}},
      {linalg::qlinear_matmul, {{"", "QLinearMatMul", 10}}},
      {linalg::gemm, {{"", "Gemm", 1}}},
      {linalg::det, {{"", "Det", 11}}},
      {linalg::attention, {{"", "Attention", 23}}},
      {linalg::quantized_matmul, {{vq, "BlockQuantizedMatMul", 1}, {ms, "MatMulNBits", 1}}},
      {linalg::fused_matmul, {{ms, "FusedMatMul", 1}}},
      {linalg::fused_matmul_bias, {{ms, "FusedMatMulBias", 1}}},
      {linalg::fused_gemm, {{ms, "FusedGemm", 1}}},
      {linalg::fused_attention, {{ms, "FusedAttention", 1}}},
      {linalg::msft_attention, {{ms, "Attention", 1}}},
      {linalg::multi_head_attention, {{ms, "MultiHeadAttention", 1}}},
      {norm::layer_norm,
       {{"", "LayerNormalization", 1}, {ms, "LayerNormalization", 1}, {"", "SimplifiedLayerNormalization", 1},
        {ms, "SimplifiedLayerNormalization", 1}}},
      {norm::skip_layer_norm, {{ms, "SkipLayerNormalization", 1}}},
      {norm::skip_simplified_layer_norm, {{ms, "SkipSimplifiedLayerNormalization", 1}}},
      {norm::group_query_attention, {{ms, "GroupQueryAttention", 1}}},
      {norm::rms_norm, {{"", "RMSNormalization", 23}}},
      {norm::rotary_embedding,
       {{"", "Softmax", 1}, {"", "LogSoftmax", 1}, {"", "BatchNormalization", 9}, {"", "BatchNormalization", 14},
        {"", "BatchNormalization", 15}, {"", "InstanceNormalization", 6}, {"", "RotaryEmbedding", 23}}},
      {norm::reduce,
       {{"", "ReduceMean", 1}, {"", "ReduceSum", 1}, {"", "ReduceMax", 1}, {"", "ReduceMin", 1}, {"", "ReduceProd", 1},
        {"", "ReduceL1", 1}, {"", "ReduceL2", 1}, {"", "ReduceLogSum", 1}, {"", "ReduceLogSumExp", 1},
        {"", "ReduceSumSquare", 1}}},
      {pooling::conv, {{"", "Conv", 1}}},
      {pooling::conv_transpose, {{"", "ConvTranspose", 1}}},
      {pooling::pool, {{"", "MaxPool", 1}, {"", "AveragePool", 1}, {"", "LpPool", 1}}},
      {pooling::global_pool, {{"", "GlobalAveragePool", 1}, {"", "GlobalMaxPool", 1}, {"", "GlobalLpPool", 1}}},
      {pooling::max_unpool, {{"", "MaxUnpool", 9}, {"", "MaxUnpool", 11}}},
      {pooling::pad, {{"", "Pad", 1}}},
      {pooling::grid_sample, {{"", "GridSample", 16}}},
      {pooling::affine_grid, {{"", "AffineGrid", 20}}},
      {signal::dft, {{"", "DFT", 17}, {"", "DFT", 20}}},
      {signal::stft, {{"", "STFT", 17}}},
      {signal::mel_weight_matrix, {{"", "MelWeightMatrix", 17}}},
      {signal::window, {{"", "HannWindow", 17}, {"", "HammingWindow", 17}, {"", "BlackmanWindow", 17}}},
      {movement::transpose, {{"", "Transpose", 1}}},
      {movement::reshape, {{"", "Reshape", 1}}},
      {movement::flatten, {{"", "Flatten", 1}}},
      {movement::squeeze_v1, {{"", "Squeeze", 1}}},
      {movement::squeeze_v13, {{"", "Squeeze", 13}}},
      {movement::unsqueeze_v1, {{"", "Unsqueeze", 1}}},
      {movement::unsqueeze_v13, {{"", "Unsqueeze", 13}}},
      {movement::expand, {{"", "Expand", 8}}},
      {movement::col2im, {{"", "Col2Im", 18}}},
      {movement::center_crop_pad, {{"", "CenterCropPad", 18}}},
      {movement::resize_v10, {{"", "Resize", 10}}},
      {movement::resize, {{"", "Resize", 11}}},
      {movement::concat, {{"", "Concat", 1}}},
      {movement::slice, {{"", "Slice", 1}}},
      {movement::depth_to_space, {{"", "DepthToSpace", 1}, {"", "DepthToSpace", 11}, {"", "DepthToSpace", 13}}},
      {movement::space_to_depth, {{"", "SpaceToDepth", 1}, {"", "SpaceToDepth", 13}}},
      {sequence::tile, {{"", "Tile", 6}}},
      {sequence::range, {{"", "Range", 11}}},
      {sequence::cum_sum, {{"", "CumSum", 11}, {"", "CumSum", 14}}},
      {loss::nll_loss, {{"", "NegativeLogLikelihoodLoss", 12}}},
      {loss::softmax_cross_entropy_loss, {{"", "SoftmaxCrossEntropyLoss", 12}}},
  };
  std::vector<Reg> out;
  // Each group is flattened into one registration per row, all carrying the group's handler.
  for (const Rows& g : groups)
    for (const auto& [domain, op, since] : g.rows) out.push_back({domain, op, since, g.handler});
  // std::tie compares domain first, then op type, then version. The version is compared as a
  // number, so TopK 1, 10 and 11 come out in that order, and ArgMax 1 comes before ArgMax 11.
  std::sort(out.begin(), out.end(), [](const Reg& a, const Reg& b) {
    return std::tie(a.domain, a.op_type, a.since) < std::tie(b.domain, b.op_type, b.since);
  });
  return out;
}

// The version has to be part of the key: Resize 10 and Resize 11 have different handlers and would
// otherwise collapse into one map entry. A key reads like com.microsoft/Gelu/1. The slash keeps
// the parts apart, since no domain or op type in the table contains one.
std::string key(const Reg& r) { return r.domain + "/" + r.op_type + "/" + std::to_string(r.since); }

// The comparison runs in both directions, so a row that is missing, a row that is extra and a row
// with the wrong handler are each reported by name.
TEST(RegisterAllTest, HoldsTheWholeTable) {
  const InferenceRegistry reg = InferenceRegistry::default_registry();
  const std::vector<Reg> got = reg.registrations();
  const std::vector<Reg> want = expected_table();
  // The written table is checked first, and fatally, because a miscounted table would make the
  // comparisons below meaningless. The two checks after it are not fatal, so a wrong count in the
  // registry still goes on to the loops that name the rows at fault.
  ASSERT_EQ(want.size(), 266u);
  EXPECT_EQ(got.size(), 266u);
  EXPECT_EQ(reg.entry_count(), 266u);
  // Name the differing rows rather than just failing.
  std::map<std::string, ShapeHandler> g, w;
  // A second row with the same key would overwrite the first in these maps, so it is the size
  // checks above, made on the lists, that notice duplicates.
  for (const Reg& r : got) g[key(r)] = r.handler;
  for (const Reg& r : want) w[key(r)] = r.handler;
  // This direction finds rows that are expected but absent, and rows whose handler differs.
  for (const auto& [k, h] : w) {
    auto it = g.find(k);
    // The handler is compared only when the key was found, because an end iterator must not be
    // dereferenced.
    if (it == g.end())
      ADD_FAILURE() << "missing " << k;
    else
      EXPECT_EQ(it->second, h) << "handler of " << k;
  }
  // The reverse direction catches rows that were registered but not written in the table. Their
  // handlers need no check, since shared keys were compared above.
  for (const auto& [k, h] : g)
    if (!w.contains(k)) ADD_FAILURE() << "unexpected " << k;

  // The counts per domain show when an op was registered under the wrong domain, which can leave
  // the total at 266. The four expected figures add up to that total: 226 + 24 + 9 + 7.
  std::map<std::string, size_t> per_domain;
  // A set of domain and op type ignores the version, so LabelEncoder with its rows at 1, 2 and 4
  // counts once. CompressedSparseAttention counts twice, because it is registered in two domains.
  std::set<std::pair<std::string, std::string>> keys;
  for (const Reg& r : got) {
    ++per_domain[r.domain];
    keys.insert({r.domain, r.op_type});
  }
  EXPECT_EQ(per_domain[""], 226u);
  EXPECT_EQ(per_domain["com.microsoft"], 24u);
  EXPECT_EQ(per_domain["ai.onnx.ml"], 9u);
  EXPECT_EQ(per_domain["pkg.vorq"], 7u);
  // Of the 266 rows, 45 are therefore further versions of an op that already has a row in the same
  // domain.
  EXPECT_EQ(keys.size(), 221u);
}

TEST(RegisterAllTest, FamilyTablesHaveTheirSizes) {
  struct Case {
    const char* family;
    // A plain function pointer is enough here, as each family exposes a function that adds its
    // rows to the registry it is given.
    void (*fill)(InferenceRegistry&);
    size_t entries;
  };
  // A family's size need not equal the number of rows under its handlers' namespace in the table
  // above. The norm family has 27 entries but only 25 rows under norm:: handlers, because it also
  // registers LRN and MeanVarianceNormalization, which the table lists under elementwise::unary.
  // The ml family reaches 11 in the same way, with Binarizer and Imputer listed under
  // custom_ops::rotary_embedding.
  const Case cases[] = {
      {"custom_ops", custom_ops::register_handlers, 15}, {"ml", ml::register_handlers, 11},
      {"container", container::register_handlers, 8},   {"linalg", linalg::register_handlers, 13},
      {"norm", norm::register_handlers, 27},             {"pooling", pooling::register_handlers, 13},
      {"selection", selection::register_handlers, 19},   {"signal", signal::register_handlers, 7},
  };
  size_t families = 0;
  for (const Case& c : cases) {
    // A new registry for each family keeps its count separate from the families before it.
    InferenceRegistry reg;
    c.fill(reg);
    EXPECT_EQ(reg.entry_count(), c.entries) << c.family;
    families += c.entries;
  }
  // The eight families add up to 113, and 266 - 113 = 153. Moving a row from one of these families
  // into the shared registration changes this figure and the family's own count, while the total
  // stays the same.
  EXPECT_EQ(266 - families, 153u);  // the rows register_all adds itself
}

// A lookup picks the row with the highest starting version that does not exceed the requested one,
// within one domain. The cases sit on both sides of the versions where a handler changes or first
// appears.
TEST(RegisterAllTest, VersionLookups) {
  const InferenceRegistry reg = InferenceRegistry::default_registry();
  struct Case {
    const char* domain;
    const char* op;
    uint64_t opset;
    // Null can stand for "none" because the comparison below also turns an empty lookup result
    // into null.
    ShapeHandler expected;  // null: none
  };
  // LabelEncoder at 3 lies between the rows at 2 and 4 and resolves to the one at 2. DFT has
  // nothing at 16, before its first row at 17. Gelu is missing in ai.onnx.ml and MatMulNBits is
  // missing outside com.microsoft, which shows that a lookup does not fall back to another domain.
  // The "ai.onnx" case does find Gelu although no row in the table uses that spelling, so the
  // registry must accept it as another name for the domain the row is stored under.
  const Case cases[] = {
      {"", "Add", 7, elementwise::binary},
      {"", "Resize", 10, movement::resize_v10},
      {"", "Resize", 11, movement::resize},
      {"", "Resize", 19, movement::resize},
      {"", "Squeeze", 12, movement::squeeze_v1},
      {"", "Squeeze", 13, movement::squeeze_v13},
      {"", "LSTM", 13, recurrent::lstm_pre_14},
      {"", "LSTM", 14, recurrent::lstm_14},
      {"ai.onnx.ml", "LabelEncoder", 1, ml::label_encoder_v1},
      {"ai.onnx.ml", "LabelEncoder", 3, ml::label_encoder},
      {"", "DFT", 16, nullptr},
      {"", "DFT", 17, signal::dft},
      {"", "DFT", 19, signal::dft},
      {"", "DFT", 21, signal::dft},
      {"ai.onnx.ml", "Gelu", 20, nullptr},
      {"", "MatMulNBits", 21, nullptr},
      {"com.microsoft", "Gelu", 1, elementwise::unary},
      {"", "Gelu", 19, nullptr},
      {"ai.onnx", "Gelu", 20, elementwise::unary},
      {"", "CausalConvWithState", 26, nullptr},
      {"", "CausalConvWithState", 27, custom_ops::causal_conv_with_state},
      {"", "Einsum", 11, nullptr},
      {"", "Einsum", 12, einsum::einsum},
  };
  // The domain, op and version are added to the message because a failed comparison of function
  // pointers would not tell which case it was.
  for (const Case& c : cases)
    EXPECT_EQ(reg.get(c.domain, c.op, c.opset).value_or(nullptr), c.expected)
        << c.domain << " " << c.op << " " << c.opset;
}

// A node that has no matching row must give empty outputs and not an error, so that inference can
// carry on past operators it does not know.
TEST(RegisterAllTest, NodesWithoutARuleGetEmptyOutputs) {
  using namespace tarnel_shape_inference::test;
  const InferenceRegistry reg = InferenceRegistry::default_registry();
  // The op type has a row only in com.microsoft, and this node sets no domain.
  EXPECT_EQ(run_registered(reg, NodeBuilder("MatMulNBits", 2), {f32({2, 3}), f32({3, 4})}), "-");
  // Einsum starts at version 12. The same node and inputs are run at 11 and at 13, so the version
  // is the only thing that can change the result.
  EXPECT_EQ(run_registered(reg, NodeBuilder("Einsum", 2).attr("equation", "ij,jk->ik"), {f32({2, 3}), f32({3, 4})}, 11),
            "-");
  // In ij,jk->ik the index j is summed away, leaving i = 2 from the first input and k = 4 from the
  // second.
  EXPECT_EQ(run_registered(reg, NodeBuilder("Einsum", 2).attr("equation", "ij,jk->ik"), {f32({2, 3}), f32({3, 4})}, 13),
            "Float32[2, 4]");
}

}  // namespace
}  // namespace tarnel_shape_inference::handlers
