// What the provider knows of an operator beside its factory: the element types
// its kernels take, the narrower lists of some operand positions, and the
// check that may decline a node before it is claimed. Each row of the kernel
// table (kernel_table.cpp) names the facts of its operator; the descriptors,
// the host binding's kernel definitions (through them) and the claim policy
// (through the registry) all read them from there.
//
// Every list is static data that lives for the whole process.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "ep_api/registry.h"
#include "ep_cpu/kernels/operator_table/op_descriptors.h"

namespace tarnel_ep_cpu::kernels {

struct OperatorFacts {
  std::span<const DataType> supported;             // never empty
  std::span<const DtypeConstraint> inputs = {};   // ascending positions, each once
  std::span<const DtypeConstraint> outputs = {};  // likewise
  tarnel_ep_api::ClaimCheck claim = nullptr;       // none: every node the key serves
};

namespace facts {

// ---- Element-type lists ----

inline constexpr DataType kFloatTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                           DataType::Float64};
// The kernels that compute in f32 and do not take Float64.
inline constexpr DataType kNarrowFloatTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16};
inline constexpr DataType kNumericTypes[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8,   DataType::Int16,
    DataType::Int32,   DataType::Int64,   DataType::Uint8,    DataType::Uint16,  DataType::Uint32, DataType::Uint64,
};
inline constexpr DataType kNumericAndBoolTypes[] = {
    DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64, DataType::Int8,
    DataType::Int16,   DataType::Int32,   DataType::Int64,    DataType::Uint8,   DataType::Uint16,
    DataType::Uint32,  DataType::Uint64,  DataType::Bool,
};
inline constexpr DataType kIntegerTypes[] = {
    DataType::Uint8, DataType::Uint16, DataType::Uint32, DataType::Uint64,
    DataType::Int8,  DataType::Int16,  DataType::Int32,  DataType::Int64,
};
// The reductions whose kernel also sums, multiplies and compares Int32 and
// Int64 (exported language models sum an Int32 attention mask into the
// sequence lengths).
inline constexpr DataType kFloatAndIndexTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                                   DataType::Float64, DataType::Int32,   DataType::Int64};
inline constexpr DataType kBoolType[] = {DataType::Bool};
inline constexpr DataType kFloat32Type[] = {DataType::Float32};
inline constexpr DataType kUint8Type[] = {DataType::Uint8};
inline constexpr DataType kInt32Type[] = {DataType::Int32};
inline constexpr DataType kInt64Type[] = {DataType::Int64};
inline constexpr DataType kIndexTypes[] = {DataType::Int64, DataType::Int32};
inline constexpr DataType kByteTypes[] = {DataType::Uint8, DataType::Int8};

// ---- Claim checks, each the reason a node is declined or nothing ----

using tarnel_ep_api::ClaimQuery;
using tarnel_ep_api::KernelFactory;
using Declined = std::optional<std::string>;

// A kernel is built as a trial, without shapes: the factory refuses some
// attribute values, and a node the compile step would fail on stays with the
// host.
Declined creatable(const KernelFactory&, const ClaimQuery&);
// The same, offered the node's static shapes (open extents as 0, as the
// compile step passes them).
Declined creatable_with_shapes(const KernelFactory&, const ClaimQuery&);
Declined pool_claim(const KernelFactory&, const ClaimQuery&);
Declined global_pool_claim(const KernelFactory&, const ClaimQuery&);
Declined resize_claim(const KernelFactory&, const ClaimQuery&);
Declined batch_normalization_claim(const KernelFactory&, const ClaimQuery&);
Declined einsum_claim(const KernelFactory&, const ClaimQuery&);
Declined stft_claim(const KernelFactory&, const ClaimQuery&);
Declined tensor_scatter_claim(const KernelFactory&, const ClaimQuery&);
Declined qlinear_matmul_claim(const KernelFactory&, const ClaimQuery&);
Declined scatter_nd_claim(const KernelFactory&, const ClaimQuery&);
Declined scatter_elements_claim(const KernelFactory&, const ClaimQuery&);
Declined onnx_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined contrib_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined matmul_nbits_claim(const KernelFactory&, const ClaimQuery&);
Declined multi_head_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined group_query_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined packed_multi_head_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined contrib_rotary_embedding_claim(const KernelFactory&, const ClaimQuery&);
Declined moe_claim(const KernelFactory&, const ClaimQuery&);
Declined qmoe_claim(const KernelFactory&, const ClaimQuery&);
Declined varlen_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined packed_varlen_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined index_share_claim(const KernelFactory&, const ClaimQuery&);
Declined dsa_index_select_claim(const KernelFactory&, const ClaimQuery&);
Declined sparse_kv_gather_claim(const KernelFactory&, const ClaimQuery&);
Declined block_quantized_moe_claim(const KernelFactory&, const ClaimQuery&);
Declined compressed_sparse_attention_claim(const KernelFactory&, const ClaimQuery&);
Declined bias_gelu_claim(const KernelFactory&, const ClaimQuery&);
Declined fast_gelu_claim(const KernelFactory&, const ClaimQuery&);
Declined quick_gelu_claim(const KernelFactory&, const ClaimQuery&);
Declined skip_layer_norm_claim(const KernelFactory&, const ClaimQuery&);
Declined slice_claim(const KernelFactory&, const ClaimQuery&);
Declined dropout_claim(const KernelFactory&, const ClaimQuery&);
Declined trilu_claim(const KernelFactory&, const ClaimQuery&);
Declined cumsum_claim(const KernelFactory&, const ClaimQuery&);
Declined cumprod_claim(const KernelFactory&, const ClaimQuery&);
Declined tile_claim(const KernelFactory&, const ClaimQuery&);
Declined bitshift_claim(const KernelFactory&, const ClaimQuery&);
Declined quantize_linear_claim(const KernelFactory&, const ClaimQuery&);
Declined dequantize_linear_claim(const KernelFactory&, const ClaimQuery&);

// ---- Operand constraints several operators share ----

// The comparisons, IsInf and IsNaN take numeric operands but answer Bool:
// without this their results would fail the host's element-type filter and
// the nodes never be claimed.
inline constexpr DtypeConstraint kBoolResult[] = {{0, kBoolType}};
// An index tensor at input 3: Attention's mask_index (com.microsoft) and the
// ONNX RotaryEmbedding's position_ids share the one list.
inline constexpr DtypeConstraint kIndexAt3[] = {{3, kIndexTypes}};
// The Int64 axes input of the reductions, which would otherwise keep every
// reduction of opset 18 (13 for ReduceSum) off the provider.
inline constexpr DtypeConstraint kAxesAt1[] = {{1, kInt64Type}};
// The sizes of the window generators are indices; without this the
// element-type filter would refuse every such node.
inline constexpr DtypeConstraint kIndexAt0[] = {{0, kIndexTypes}};

// ---- Facts several operators share ----

inline constexpr OperatorFacts kFloat{kFloatTypes};
inline constexpr OperatorFacts kNarrowFloat{kNarrowFloatTypes};
inline constexpr OperatorFacts kNumeric{kNumericTypes};
inline constexpr OperatorFacts kNumericAndBool{kNumericAndBoolTypes};
inline constexpr OperatorFacts kInteger{kIntegerTypes};
inline constexpr OperatorFacts kBool{kBoolType};
inline constexpr OperatorFacts kFloat32{kFloat32Type};
inline constexpr OperatorFacts kComparison{kNumericTypes, {}, kBoolResult};
inline constexpr OperatorFacts kFloatCreatable{kFloatTypes, {}, {}, creatable};
inline constexpr OperatorFacts kFloatReduction{kFloatTypes, kAxesAt1};
inline constexpr OperatorFacts kIntegerReduction{kFloatAndIndexTypes, kAxesAt1};
inline constexpr OperatorFacts kWindow{kFloatTypes, kIndexAt0};

// ---- Each operator's own facts ----

inline constexpr OperatorFacts kPool{kFloatTypes, {}, {}, pool_claim};
// MaxPool's optional Indices are Int64 whatever the values' type.
inline constexpr DtypeConstraint kMaxPoolOutputs[] = {{1, kInt64Type}};
inline constexpr OperatorFacts kMaxPool{kFloatTypes, {}, kMaxPoolOutputs, pool_claim};
inline constexpr OperatorFacts kGlobalPool{kFloatTypes, {}, {}, global_pool_claim};
// Resize's sizes are Int64 whatever the values' type.
inline constexpr DtypeConstraint kResizeInputs[] = {{3, kInt64Type}};
inline constexpr OperatorFacts kResize{kFloatTypes, kResizeInputs, {}, resize_claim};
// The kernel takes one to three spatial axes, W's kernel extents matching
// kernel_shape: only the shapes show that. (ONNX Runtime refuses a model
// with pads beside auto_pad before providers are asked.)
inline constexpr OperatorFacts kConvTranspose{kFloatTypes, {}, {}, creatable_with_shapes};
inline constexpr OperatorFacts kBatchNormalization{kFloatTypes, {}, {}, batch_normalization_claim};
inline constexpr OperatorFacts kConv{kNarrowFloatTypes, {}, {}, creatable_with_shapes};
inline constexpr OperatorFacts kIsInf{kFloatTypes, {}, kBoolResult, creatable};
inline constexpr OperatorFacts kIsNaN{kFloatTypes, {}, kBoolResult};

inline constexpr OperatorFacts kSlice{kNumericAndBoolTypes, {}, {}, slice_claim};
inline constexpr OperatorFacts kDropout{kNumericAndBoolTypes, {}, {}, dropout_claim};
inline constexpr OperatorFacts kTrilu{kNumericAndBoolTypes, {}, {}, trilu_claim};
inline constexpr OperatorFacts kScatterElements{kNumericAndBoolTypes, {}, {}, scatter_elements_claim};
inline constexpr OperatorFacts kScatterND{kNumericAndBoolTypes, {}, {}, scatter_nd_claim};
inline constexpr OperatorFacts kTile{kNumericAndBoolTypes, {}, {}, tile_claim};

inline constexpr OperatorFacts kEinsum{kNumericTypes, {}, {}, einsum_claim};
inline constexpr OperatorFacts kTensorScatter{kNumericTypes, {}, {}, tensor_scatter_claim};
inline constexpr OperatorFacts kCumSum{kNumericTypes, {}, {}, cumsum_claim};
inline constexpr OperatorFacts kCumProd{kNumericTypes, {}, {}, cumprod_claim};
inline constexpr OperatorFacts kQuantizeLinear{kNumericTypes, {}, {}, quantize_linear_claim};
inline constexpr OperatorFacts kDequantizeLinear{kNumericTypes, {}, {}, dequantize_linear_claim};
inline constexpr DtypeConstraint kQLinearMatMulInputs[] = {{0, kByteTypes}, {1, kFloat32Type}, {2, kByteTypes},
                                                           {3, kByteTypes}, {4, kFloat32Type}, {5, kByteTypes},
                                                           {6, kFloat32Type}, {7, kByteTypes}};
inline constexpr OperatorFacts kQLinearMatMul{kNumericTypes, kQLinearMatMulInputs, {}, qlinear_matmul_claim};
inline constexpr OperatorFacts kBitShift{kIntegerTypes, {}, {}, bitshift_claim};

inline constexpr DataType kMatMulNBitsTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                                 DataType::Uint8, DataType::Int32};
inline constexpr DtypeConstraint kMatMulNBitsInputs[] = {{0, kNarrowFloatTypes}, {1, kUint8Type},
                                                         {2, kNarrowFloatTypes}, {3, kUint8Type},
                                                         {4, kInt32Type},        {5, kNarrowFloatTypes}};
inline constexpr OperatorFacts kMatMulNBits{kMatMulNBitsTypes, kMatMulNBitsInputs, {}, matmul_nbits_claim};

// DFT's dft_length and axis are indices, like the window sizes.
inline constexpr DtypeConstraint kDftInputs[] = {{1, kIndexTypes}, {2, kIndexTypes}};
inline constexpr OperatorFacts kDft{kFloatTypes, kDftInputs};
inline constexpr DataType kStftTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Int32,
                                          DataType::Int64};
inline constexpr DtypeConstraint kStftInputs[] = {
    {0, kNarrowFloatTypes}, {1, kIndexTypes}, {2, kNarrowFloatTypes}, {3, kIndexTypes}};
inline constexpr OperatorFacts kStft{kStftTypes, kStftInputs, {}, stft_claim};

inline constexpr DataType kNonMaxSuppressionTypes[] = {DataType::Float32, DataType::Int64};
inline constexpr DtypeConstraint kNonMaxSuppressionInputs[] = {
    {0, kFloat32Type}, {1, kFloat32Type}, {2, kInt64Type}, {3, kFloat32Type}, {4, kFloat32Type}};
inline constexpr OperatorFacts kNonMaxSuppression{kNonMaxSuppressionTypes, kNonMaxSuppressionInputs};

// The ONNX Attention mask may be bool; nonpad_kv_seqlen holds lengths.
inline constexpr DataType kFloatOrBoolTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                                 DataType::Float64, DataType::Bool};
inline constexpr DtypeConstraint kOnnxAttentionInputs[] = {{3, kFloatOrBoolTypes}, {6, kIndexTypes}};
inline constexpr OperatorFacts kOnnxAttention{kFloatTypes, kOnnxAttentionInputs, {}, onnx_attention_claim};
inline constexpr OperatorFacts kContribAttention{kFloatTypes, kIndexAt3, {}, contrib_attention_claim};
inline constexpr DtypeConstraint kMultiHeadAttentionInputs[] = {{4, kIndexTypes}};
inline constexpr OperatorFacts kMultiHeadAttention{kFloatTypes, kMultiHeadAttentionInputs, {},
                                                   multi_head_attention_claim};
inline constexpr DtypeConstraint kGroupQueryAttentionInputs[] = {{5, kInt32Type}, {6, kIndexTypes}, {9, kIndexTypes}};
inline constexpr OperatorFacts kGroupQueryAttention{kFloatTypes, kGroupQueryAttentionInputs, {},
                                                    group_query_attention_claim};
inline constexpr DtypeConstraint kPackedMultiHeadAttentionInputs[] = {{4, kInt32Type}, {5, kInt32Type}};
inline constexpr OperatorFacts kPackedMultiHeadAttention{kFloat32Type, kPackedMultiHeadAttentionInputs, {},
                                                         packed_multi_head_attention_claim};
inline constexpr OperatorFacts kOnnxRotaryEmbedding{kFloatTypes, kIndexAt3};
inline constexpr DtypeConstraint kContribRotaryEmbeddingInputs[] = {{1, kIndexTypes}};
inline constexpr OperatorFacts kContribRotaryEmbedding{kFloatTypes, kContribRotaryEmbeddingInputs, {},
                                                       contrib_rotary_embedding_claim};
inline constexpr OperatorFacts kBiasGelu{kFloatTypes, {}, {}, bias_gelu_claim};
inline constexpr OperatorFacts kFastGelu{kFloatTypes, {}, {}, fast_gelu_claim};
inline constexpr OperatorFacts kQuickGelu{kFloatTypes, {}, {}, quick_gelu_claim};
inline constexpr OperatorFacts kSkipLayerNormalization{kFloatTypes, {}, {}, skip_layer_norm_claim};

inline constexpr OperatorFacts kMoE{kNarrowFloatTypes, {}, {}, moe_claim};
inline constexpr DtypeConstraint kQMoEInputs[] = {{2, kUint8Type},  {5, kUint8Type},  {8, kUint8Type},
                                                  {11, kUint8Type}, {12, kUint8Type}, {13, kUint8Type}};
inline constexpr OperatorFacts kQMoE{kFloat32Type, kQMoEInputs, {}, qmoe_claim};
inline constexpr OperatorFacts kBlockQuantizedMoE{kFloat32Type, {}, {}, block_quantized_moe_claim};

inline constexpr DtypeConstraint kVarlenAttentionInputs[] = {{3, kIndexTypes}, {4, kIndexTypes}, {5, kIndexTypes}};
inline constexpr OperatorFacts kVarlenAttention{kFloat32Type, kVarlenAttentionInputs, {}, varlen_attention_claim};
inline constexpr DtypeConstraint kPackedVarlenAttentionInputs[] = {{3, kInt32Type}, {4, kInt32Type}};
inline constexpr OperatorFacts kPackedVarlenAttention{kFloat32Type, kPackedVarlenAttentionInputs, {},
                                                      packed_varlen_attention_claim};
inline constexpr OperatorFacts kIndexShare{kFloat32Type, {}, {}, index_share_claim};
inline constexpr OperatorFacts kSparseKvGather{kFloat32Type, {}, {}, sparse_kv_gather_claim};
inline constexpr OperatorFacts kCompressedSparseAttention{kFloat32Type, {}, {}, compressed_sparse_attention_claim};
inline constexpr DataType kDsaIndexSelectTypes[] = {DataType::Float32, DataType::Float16, DataType::BFloat16,
                                                    DataType::Int64};
inline constexpr DtypeConstraint kDsaIndexSelectInputs[] = {
    {0, kNarrowFloatTypes}, {1, kNarrowFloatTypes}, {2, kNarrowFloatTypes}, {3, kFloat32Type}};
inline constexpr DtypeConstraint DSA_INDEX_SELECT_OUTPUTS[] = {{0, kInt64Type}};
inline constexpr OperatorFacts kDsaIndexSelect{kDsaIndexSelectTypes, kDsaIndexSelectInputs, DSA_INDEX_SELECT_OUTPUTS,
                                               dsa_index_select_claim};

}  // namespace facts

// The facts of an (op type, domain) pair of the kernel table, matched exactly
// (byte for byte, the ONNX domain as the empty text); null for any other pair.
const OperatorFacts* operator_facts(std::string_view op_type, std::string_view domain);

}  // namespace tarnel_ep_cpu::kernels
