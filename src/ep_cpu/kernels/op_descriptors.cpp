/*
 * Answers which element types the provider accepts for an operator, from constant tables keyed by
 * operator type and domain. One set of tables groups operators that share a type list; another
 * narrows or replaces that list for single inputs and outputs, such as index operands or Bool
 * results. Lookups scan linearly and return views into the tables. descriptors_from_registry joins
 * the type lists with the registered kernels and sorts the result, so a newly registered operator
 * usually needs an entry here as well.
 */
#include "ep_cpu/kernels/op_descriptors.h"

#include <algorithm>
#include <tuple>

namespace tarnel_ep_cpu::kernels {

namespace {

constexpr std::string_view kOnnx = "";
constexpr std::string_view kMs = "com.microsoft";
constexpr std::string_view kVorq = "pkg.vorq";

// ---- Supported element types, per (op type, domain) ----

constexpr DataType kFloat4[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64};
// The twelve types of kNumeric12 plus Bool; a type added to one list has to be added to the other
// by hand.
constexpr DataType kAllWithBool[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8, DataType::Int16,
    DataType::Int32, DataType::Int64, DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64,
    DataType::Bool,
};
constexpr DataType kNumeric12[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8, DataType::Int16,
    DataType::Int32, DataType::Int64, DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64,
};
constexpr DataType kIntegers[] = {
    DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64, DataType::Int8, DataType::Int16,
    DataType::Int32, DataType::Int64,
};
constexpr DataType kBool[] = {DataType::Bool};
// The floating types without Float64, which sets these operators apart from the kFloat4 group.
constexpr DataType kSignal[] = {DataType::Float32, DataType::Float16, DataType::BFloat16};
// A union over operands: Uint8 and Int32 are here for particular inputs, and kMatMulNBitsInputs
// says which input takes which type.
constexpr DataType kMatMulNBits[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Uint8, DataType::Int32,
};
// The integer types are here for inputs 1 and 3, as kStftInputs spells out.
constexpr DataType kStft[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Int32, DataType::Int64,
};
// Int64 is here for the result: the input rows name only floating types and the output row names
// Int64.
constexpr DataType kDsaIndexSelect[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Int64};
// Int64 applies to input 2 alone; the other constrained inputs are Float32.
constexpr DataType kNms[] = {DataType::Float32, DataType::Int64};
// Serves both as the list of its own group and as the answer for pairs found in no group.
constexpr DataType kFloat32Only[] = {DataType::Float32};
// The domain is part of the key, so an operator offered in two domains needs two entries, as Gelu,
// Attention and RotaryEmbedding have. With one of them missing, that domain would drop to Float32
// only.
constexpr OpPair kFloat4Ops[] = {
    {"GridSample", kOnnx}, {"Resize", kOnnx}, {"AffineGrid", kOnnx}, {"Col2Im", kOnnx}, {"ConvTranspose", kOnnx},
    {"CenterCropPad", kOnnx}, {"AveragePool", kOnnx}, {"MaxPool", kOnnx}, {"GlobalAveragePool", kOnnx},
    {"GlobalMaxPool", kOnnx}, {"LpPool", kOnnx}, {"GlobalLpPool", kOnnx}, {"SpaceToDepth", kOnnx},
    {"BatchNormalization", kOnnx}, {"InstanceNormalization", kOnnx}, {"GroupNormalization", kOnnx},
    {"PRelu", kOnnx}, {"MatMul", kOnnx}, {"Relu", kOnnx}, {"LayerNormalization", kOnnx},
    {"LayerNormalization", kMs}, {"FusedMatMulBias", kMs}, {"FusedGemm", kMs}, {"FusedAttention", kMs},
    {"GroupQueryAttention", kMs}, {"MultiHeadAttention", kMs}, {"Attention", kMs}, {"CausalConvWithState", kMs},
    {"CausalConvWithState", kOnnx}, {"LinearAttention", kMs}, {"LinearAttention", kOnnx},
    {"GatherBlockQuantized", kMs}, {"Attention", kOnnx}, {"Gelu", kMs}, {"BiasGelu", kMs}, {"FastGelu", kMs},
    {"QuickGelu", kMs}, {"Silu", kMs}, {"SkipLayerNormalization", kMs}, {"SimplifiedLayerNormalization", kMs},
    {"SimplifiedLayerNormalization", kOnnx}, {"SkipSimplifiedLayerNormalization", kMs}, {"Gelu", kOnnx},
    {"RMSNormalization", kOnnx}, {"LpNormalization", kOnnx}, {"RotaryEmbedding", kOnnx}, {"RotaryEmbedding", kMs},
    {"Swish", kOnnx}, {"IsInf", kOnnx}, {"IsNaN", kOnnx}, {"EyeLike", kOnnx}, {"Sqrt", kOnnx}, {"Erf", kOnnx},
    {"Tanh", kOnnx}, {"ReduceMean", kOnnx}, {"Softmax", kOnnx}, {"LogSoftmax", kOnnx}, {"Gemm", kOnnx},
    {"Abs", kOnnx}, {"Neg", kOnnx}, {"Reciprocal", kOnnx}, {"Exp", kOnnx}, {"Log", kOnnx}, {"Sign", kOnnx},
    {"Floor", kOnnx}, {"Ceil", kOnnx}, {"Round", kOnnx}, {"Sin", kOnnx}, {"Cos", kOnnx}, {"Sigmoid", kOnnx},
    {"Softplus", kOnnx}, {"Softsign", kOnnx}, {"Acos", kOnnx}, {"Acosh", kOnnx}, {"Asin", kOnnx}, {"Asinh", kOnnx},
    {"Atan", kOnnx}, {"Atanh", kOnnx}, {"Cosh", kOnnx}, {"Sinh", kOnnx}, {"Tan", kOnnx}, {"Elu", kOnnx},
    {"Celu", kOnnx}, {"Mish", kOnnx}, {"LeakyRelu", kOnnx}, {"HardSigmoid", kOnnx}, {"Selu", kOnnx},
    {"ThresholdedRelu", kOnnx}, {"ReduceSumSquare", kOnnx}, {"ReduceL1", kOnnx}, {"ReduceL2", kOnnx},
    {"ReduceLogSum", kOnnx}, {"ReduceLogSumExp", kOnnx}, {"HannWindow", kOnnx}, {"HammingWindow", kOnnx},
    {"BlackmanWindow", kOnnx}, {"DFT", kOnnx}, {"Hardmax", kOnnx},
};
// The reductions whose kernel also sums, multiplies and compares Int32 and
// Int64 (exported language models sum an Int32 attention mask into the
// sequence lengths).
constexpr DataType kFloat4AndIndices[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                          DataType::Float64, DataType::Int32,   DataType::Int64};
// Only these four reductions take the integer types; the others, ReduceMean and ReduceL1 among
// them, are in kFloat4Ops.
constexpr OpPair kFloat4AndIndicesOps[] = {
    {"ReduceSum", kOnnx}, {"ReduceMax", kOnnx}, {"ReduceMin", kOnnx}, {"ReduceProd", kOnnx},
};
constexpr OpPair kAllWithBoolOps[] = {
    {"Reshape", kOnnx}, {"Transpose", kOnnx}, {"Gather", kOnnx}, {"Cast", kOnnx}, {"CastLike", kOnnx},
    {"Identity", kOnnx}, {"Shape", kOnnx}, {"Unsqueeze", kOnnx}, {"Expand", kOnnx}, {"Slice", kOnnx},
    {"Split", kOnnx}, {"Unique", kOnnx}, {"Dropout", kOnnx}, {"Pad", kOnnx}, {"ConstantOfShape", kOnnx},
    {"Constant", kOnnx}, {"Where", kOnnx}, {"Concat", kOnnx}, {"Flatten", kOnnx}, {"Squeeze", kOnnx},
    {"Size", kOnnx}, {"Trilu", kOnnx}, {"GatherElements", kOnnx}, {"GatherND", kOnnx}, {"ScatterElements", kOnnx},
    {"ScatterND", kOnnx}, {"OneHot", kOnnx}, {"Compress", kOnnx}, {"Tile", kOnnx}, {"NonZero", kOnnx},
};
// The comparisons are listed by their operand types. Their Bool result is not in kNumeric12 and
// comes from kOutputConstraints.
constexpr OpPair kNumeric12Ops[] = {
    {"Einsum", kOnnx}, {"Add", kOnnx}, {"Sub", kOnnx}, {"Mul", kOnnx}, {"Div", kOnnx}, {"Mod", kOnnx},
    {"Pow", kOnnx}, {"Min", kOnnx}, {"Max", kOnnx}, {"Sum", kOnnx}, {"Mean", kOnnx}, {"QuantizeLinear", kOnnx},
    {"DequantizeLinear", kOnnx}, {"DynamicQuantizeLinear", kOnnx}, {"QLinearMatMul", kOnnx}, {"Equal", kOnnx},
    {"Greater", kOnnx}, {"GreaterOrEqual", kOnnx}, {"Less", kOnnx}, {"LessOrEqual", kOnnx},
    {"TensorScatter", kOnnx}, {"Range", kOnnx}, {"CumSum", kOnnx}, {"CumProd", kOnnx}, {"Clip", kOnnx},
    {"ArgMax", kOnnx}, {"ArgMin", kOnnx}, {"TopK", kOnnx},
};
constexpr OpPair kIntegerOps[] = {
    {"BitShift", kOnnx}, {"BitwiseAnd", kOnnx}, {"BitwiseOr", kOnnx}, {"BitwiseXor", kOnnx}, {"BitwiseNot", kOnnx},
};
constexpr OpPair kBoolOps[] = {
    {"And", kOnnx}, {"Or", kOnnx}, {"Xor", kOnnx}, {"Not", kOnnx},
};
constexpr OpPair kSignalOps[] = {
    {"Conv", kOnnx}, {"MoE", kMs},
};
constexpr OpPair kMatMulNBitsOps[] = {
    {"MatMulNBits", kMs},
};
constexpr OpPair kStftOps[] = {
    {"STFT", kOnnx},
};
constexpr OpPair kDsaIndexSelectOps[] = {
    {"DsaIndexSelect", kVorq},
};
constexpr OpPair kNmsOps[] = {
    {"NonMaxSuppression", kOnnx},
};
// The types equal the fallback for unlisted pairs, but only listed pairs show up in
// supported_dtype_groups. Several of these operators also take integer operands, which are
// declared in kInputConstraints.
constexpr OpPair kFloat32OnlyOps[] = {
    {"QMoE", kMs}, {"PackedMultiHeadAttention", kMs}, {"BlockQuantizedMatMul", kVorq}, {"BlockQuantizedMoE", kVorq},
    {"IndexShare", kVorq}, {"VarlenAttention", kVorq}, {"PackedVarlenAttention", kVorq}, {"SparseKvGather", kVorq},
    {"CompressedSparseAttention", kVorq},
};

// Joins each type list to its operators. The search runs from the top and stops at the first
// match, so a pair entered in two groups would get the types of the earlier one.
constexpr SupportedDtypeGroup kGroups[] = {
    {kFloat4, kFloat4Ops},
    {kAllWithBool, kAllWithBoolOps},
    {kNumeric12, kNumeric12Ops},
    {kIntegers, kIntegerOps},
    {kBool, kBoolOps},
    {kSignal, kSignalOps},
    {kMatMulNBits, kMatMulNBitsOps},
    {kStft, kStftOps},
    {kDsaIndexSelect, kDsaIndexSelectOps},
    {kNms, kNmsOps},
    {kFloat32Only, kFloat32OnlyOps},
    {kFloat4AndIndices, kFloat4AndIndicesOps},
};


// ---- Per-operand constraints ----

constexpr DataType kU8[] = {DataType::Uint8};
// For quantized operands that may be signed or unsigned.
constexpr DataType kI8U8[] = {DataType::Uint8, DataType::Int8};
constexpr DataType kF32[] = {DataType::Float32};
constexpr DataType kI32[] = {DataType::Int32};
constexpr DataType kI64[] = {DataType::Int64};
constexpr DataType kI64I32[] = {DataType::Int64, DataType::Int32};
// The same three types as kSignal, but used for single operands rather than whole operators.
constexpr DataType kFloatActivation[] = {DataType::Float32, DataType::Float16, DataType::BFloat16};

// Each entry is a zero-based operand index followed by the types allowed there. Indices that are
// not listed, such as 0 and 1 here, carry no constraint of their own.
constexpr DtypeConstraint kQMoEInputs[] = {{2, kU8}, {5, kU8}, {8, kU8}, {11, kU8}, {12, kU8}, {13, kU8}};
// Covers inputs 0 to 5: floating types at 0, 2 and 5, Uint8 at 1 and 3, and Int32 at 4.
constexpr DtypeConstraint kMatMulNBitsInputs[] = {{0, kFloatActivation}, {1, kU8}, {2, kFloatActivation},
                                                  {3, kU8},             {4, kI32}, {5, kFloatActivation}};
// Shared by Attention ("com.microsoft") and RotaryEmbedding (ONNX).
constexpr DtypeConstraint kIndexAt3[] = {{3, kI64I32}};
constexpr DtypeConstraint kMultiHeadAttentionInputs[] = {{4, kI64I32}};
// Input 5 must be Int32, while 6 and 9 take either index width.
constexpr DtypeConstraint kGroupQueryAttentionInputs[] = {{5, kI32}, {6, kI64I32}, {9, kI64I32}};
constexpr DtypeConstraint kPackedMultiHeadAttentionInputs[] = {{4, kI32}, {5, kI32}};
// The contrib RotaryEmbedding has its index operand at 1, whereas the ONNX one has it at 3, so the
// two domains cannot share a list.
constexpr DtypeConstraint kRotaryEmbeddingContribInputs[] = {{1, kI64I32}};
// The ONNX Attention mask may be bool; nonpad_kv_seqlen holds lengths.
constexpr DataType kFloatOrBool[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64,
                                     DataType::Bool};
constexpr DtypeConstraint kOnnxAttentionInputs[] = {{3, kFloatOrBool}, {6, kI64I32}};
// Accepts both index widths at 3, 4 and 5; the packed variant below accepts Int32 only, at 3 and
// 4.
constexpr DtypeConstraint kVarlenAttentionInputs[] = {{3, kI64I32}, {4, kI64I32}, {5, kI64I32}};
constexpr DtypeConstraint kPackedVarlenAttentionInputs[] = {{3, kI32}, {4, kI32}};
// Follows the operand order of the ONNX operator: the scales at 1, 4 and 6 are Float32, and the
// quantized matrices and zero points at 0, 2, 3, 5 and 7 are Int8 or Uint8.
constexpr DtypeConstraint kQLinearMatMulInputs[] = {{0, kI8U8}, {1, kF32}, {2, kI8U8}, {3, kI8U8},
                                                    {4, kF32},  {5, kI8U8}, {6, kF32}, {7, kI8U8}};
// Input 2 is the per-class limit on selected boxes and is Int64; boxes, scores and the two
// thresholds are Float32.
constexpr DtypeConstraint kNonMaxSuppressionInputs[] = {{0, kF32}, {1, kF32}, {2, kI64}, {3, kF32}, {4, kF32}};
// The sizes of the window generators and DFT's dft_length and axis are
// indices; without these the element-type filter would refuse every such node.
constexpr DtypeConstraint kIndexAt0[] = {{0, kI64I32}};
constexpr DtypeConstraint kDftInputs[] = {{1, kI64I32}, {2, kI64I32}};
// In the ONNX operator, inputs 1 and 3 are the frame step and frame length, hence integers; the
// signal and the window are floating.
constexpr DtypeConstraint kStftInputs[] = {{0, kFloatActivation}, {1, kI64I32}, {2, kFloatActivation}, {3, kI64I32}};
// Input 3 stays Float32 even when the first three are a 16-bit type.
constexpr DtypeConstraint kDsaIndexSelectInputs[] = {
    {0, kFloatActivation}, {1, kFloatActivation}, {2, kFloatActivation}, {3, kF32}};
constexpr DtypeConstraint DSA_INDEX_SELECT_OUTPUTS[] = {{0, kI64}};
// MaxPool's optional Indices are Int64 whatever the values' type.
constexpr DtypeConstraint kMaxPoolOutputs[] = {{1, kI64}};
// The comparisons take numeric operands but answer Bool; without this their
// results would fail the element-type filter and the nodes never be claimed.
constexpr DtypeConstraint kBoolResult[] = {{0, kBool}};
// The same for IsInf and IsNaN, and for the Int64 axes input of the
// reductions, which would otherwise keep every reduction of opset 18 (13 for
// ReduceSum) off the provider.
constexpr DtypeConstraint kAxesAt1[] = {{1, kI64}};

// Ties one operator to its operand list. The list is a view of a constant array, so rows can share
// it, as the ten reductions do with kAxesAt1.
struct ConstraintRow {
  OpPair op;
  std::span<const DtypeConstraint> constraints;
};

// Looked up by type and domain together: Attention appears twice with different lists. An operator
// without a row has no per-input constraint.
constexpr ConstraintRow kInputConstraints[] = {
    {{"QMoE", kMs}, kQMoEInputs},
    {{"MatMulNBits", kMs}, kMatMulNBitsInputs},
    {{"Attention", kMs}, kIndexAt3},
    {{"MultiHeadAttention", kMs}, kMultiHeadAttentionInputs},
    {{"GroupQueryAttention", kMs}, kGroupQueryAttentionInputs},
    {{"PackedMultiHeadAttention", kMs}, kPackedMultiHeadAttentionInputs},
    {{"RotaryEmbedding", kMs}, kRotaryEmbeddingContribInputs},
    {{"RotaryEmbedding", kOnnx}, kIndexAt3},
    {{"Attention", kOnnx}, kOnnxAttentionInputs},
    {{"VarlenAttention", kVorq}, kVarlenAttentionInputs},
    {{"PackedVarlenAttention", kVorq}, kPackedVarlenAttentionInputs},
    {{"QLinearMatMul", kOnnx}, kQLinearMatMulInputs},
    {{"NonMaxSuppression", kOnnx}, kNonMaxSuppressionInputs},
    {{"STFT", kOnnx}, kStftInputs},
    {{"DFT", kOnnx}, kDftInputs},
    {{"HannWindow", kOnnx}, kIndexAt0},
    {{"HammingWindow", kOnnx}, kIndexAt0},
    {{"BlackmanWindow", kOnnx}, kIndexAt0},
    {{"DsaIndexSelect", kVorq}, kDsaIndexSelectInputs},
    {{"ReduceMean", kOnnx}, kAxesAt1},
    {{"ReduceSum", kOnnx}, kAxesAt1},
    {{"ReduceMax", kOnnx}, kAxesAt1},
    {{"ReduceMin", kOnnx}, kAxesAt1},
    {{"ReduceProd", kOnnx}, kAxesAt1},
    {{"ReduceSumSquare", kOnnx}, kAxesAt1},
    {{"ReduceL1", kOnnx}, kAxesAt1},
    {{"ReduceL2", kOnnx}, kAxesAt1},
    {{"ReduceLogSum", kOnnx}, kAxesAt1},
    {{"ReduceLogSumExp", kOnnx}, kAxesAt1},
};

// Indices here count outputs, not inputs. MaxPool's entry is at 1, its optional second output; the
// other rows constrain output 0.
constexpr ConstraintRow kOutputConstraints[] = {
    {{"DsaIndexSelect", kVorq}, DSA_INDEX_SELECT_OUTPUTS},
    {{"Equal", kOnnx}, kBoolResult},
    {{"Greater", kOnnx}, kBoolResult},
    {{"GreaterOrEqual", kOnnx}, kBoolResult},
    {{"Less", kOnnx}, kBoolResult},
    {{"LessOrEqual", kOnnx}, kBoolResult},
    {{"IsInf", kOnnx}, kBoolResult},
    {{"IsNaN", kOnnx}, kBoolResult},
    {{"MaxPool", kOnnx}, kMaxPoolOutputs},
};

// An exact, case-sensitive match on both parts. Comparing lengths first rejects many rows of a
// scan without looking at characters.
bool same_pair(const OpPair& p, std::string_view op_type, std::string_view domain) {
  return p.op_type.size() == op_type.size() && p.op_type == op_type && p.domain == domain;
}

// Returns the first matching row's list, or an empty span, which callers must read as no
// constraints rather than as no types allowed.
std::span<const DtypeConstraint> find_constraints(std::span<const ConstraintRow> rows, std::string_view op_type,
                                                  std::string_view domain) {
  for (const ConstraintRow& r : rows) {
    if (same_pair(r.op, op_type, domain)) return r.constraints;
  }
  return {};
}

}  // namespace

// The view points at a constant table, so it stays valid for the life of the program.
std::span<const SupportedDtypeGroup> supported_dtype_groups() { return kGroups; }

// Never returns an empty list: a pair found in no group gets Float32 only. Relu in the
// com.microsoft domain, for example, falls through to that answer although the ONNX Relu has four
// types.
std::span<const DataType> supported_dtypes_for_op(std::string_view op_type, std::string_view domain) {
  for (const SupportedDtypeGroup& g : kGroups) {
    for (const OpPair& p : g.ops) {
      if (same_pair(p, op_type, domain)) return g.types;
    }
  }
  return kFloat32Only;
}

std::span<const DtypeConstraint> input_dtype_constraints_for_op(std::string_view op_type, std::string_view domain) {
  return find_constraints(kInputConstraints, op_type, domain);
}

// Shares its lookup with the input version and differs only in the table searched, so an operator
// may have rows in both, as DsaIndexSelect does.
std::span<const DtypeConstraint> output_dtype_constraints_for_op(std::string_view op_type, std::string_view domain) {
  return find_constraints(kOutputConstraints, op_type, domain);
}

// Makes one descriptor per registered key. The type lookup ignores since_version, so several
// versions of one operator get the same list.
std::vector<CpuOpDescriptor> descriptors_from_registry(const tarnel_ep_api::OpRegistry& registry) {
  std::vector<CpuOpDescriptor> out;
  for (const tarnel_ep_api::OpKey* key : registry.keys()) {
    out.push_back(CpuOpDescriptor{key->op_type, key->domain, key->since_version,
                                  supported_dtypes_for_op(key->op_type, key->domain)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(out.begin(), out.end(), [](const CpuOpDescriptor& a, const CpuOpDescriptor& b) {
    // Orders by domain, then operator type, then version, which makes the result independent of
    // the order in which the registry hands out its keys.
    return std::tie(a.domain, a.op_type, a.since_version) < std::tie(b.domain, b.op_type, b.since_version);
  });
  return out;
}

}  // namespace tarnel_ep_cpu::kernels
