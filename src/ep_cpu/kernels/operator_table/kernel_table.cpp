/*
 * Keeps one table that ties an op type, its domain and a since version to the code that builds its
 * kernel factory, to its facts and, for many rows, to an output shape family. The table is read in
 * two ways: a full pass over the rows builds operator registries, while a lookup by op type and
 * domain answers questions about facts and shapes without building a factory. The lookup goes
 * through a hash index whose values point straight into the table. Table and index are
 * function-local statics, filled on first use and only read afterwards, so callers need no set-up
 * call and no particular order. Registries, in contrast, are built afresh on each request and
 * handed to the caller.
 */
#include "ep_cpu/kernels/operator_table/kernel_table.h"

#include <string>
#include <unordered_map>

#include "ep_cpu/kernels/activation/activations.h"
#include "ep_cpu/kernels/activation/contrib_gelu.h"
#include "ep_cpu/kernels/activation/gelu.h"
#include "ep_cpu/kernels/activation/is_inf_nan.h"
#include "ep_cpu/kernels/activation/relu.h"
#include "ep_cpu/kernels/activation/unary_math.h"
#include "ep_cpu/kernels/attention/contrib_attention.h"
#include "ep_cpu/kernels/attention/fused_attention.h"
#include "ep_cpu/kernels/attention/group_query_attention.h"
#include "ep_cpu/kernels/attention/packed_mha.h"
#include "ep_cpu/kernels/attention/multi_head_attention.h"
#include "ep_cpu/kernels/attention/onnx_attention.h"
#include "ep_cpu/kernels/attention/packed_varlen_attention.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/kernels/recurrent/causal_conv.h"
#include "ep_cpu/kernels/recurrent/linear_attention.h"
#include "ep_cpu/kernels/block_quant/block_quantized_matmul.h"
#include "ep_cpu/kernels/block_quant/gather_block_quantized.h"
#include "ep_cpu/kernels/cast/cast.h"
#include "ep_cpu/kernels/compare/bitwise.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "ep_cpu/kernels/compare/logical.h"
#include "ep_cpu/kernels/compare/where_op.h"
#include "ep_cpu/kernels/conv/col2im.h"
#include "ep_cpu/kernels/conv/conv.h"
#include "ep_cpu/kernels/conv/conv_transpose.h"
#include "ep_cpu/kernels/einsum/einsum.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/gemm/fused_gemm.h"
#include "ep_cpu/kernels/gemm/fused_matmul_bias.h"
#include "ep_cpu/kernels/gemm/gemm.h"
#include "ep_cpu/kernels/generators/constant.h"
#include "ep_cpu/kernels/generators/sequence.h"
#include "ep_cpu/kernels/indexing/compress.h"
#include "ep_cpu/kernels/indexing/gather.h"
#include "ep_cpu/kernels/indexing/indexed_gathers.h"
#include "ep_cpu/kernels/indexing/onehot.h"
#include "ep_cpu/kernels/indexing/scatter.h"
#include "ep_cpu/kernels/kv_cache/dsa_index_select.h"
#include "ep_cpu/kernels/kv_cache/index_share.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"
#include "ep_cpu/kernels/kv_cache/tensor_scatter.h"
#include "ep_cpu/kernels/layout/concat.h"
#include "ep_cpu/kernels/layout/dropout.h"
#include "ep_cpu/kernels/layout/expand.h"
#include "ep_cpu/kernels/layout/movement_ops.h"
#include "ep_cpu/kernels/layout/pad.h"
#include "ep_cpu/kernels/layout/reshape.h"
#include "ep_cpu/kernels/layout/shape.h"
#include "ep_cpu/kernels/layout/slice.h"
#include "ep_cpu/kernels/layout/space_to_depth.h"
#include "ep_cpu/kernels/layout/transpose.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "ep_cpu/kernels/moe/moe.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "ep_cpu/kernels/norm/layernorm.h"
#include "ep_cpu/kernels/norm/lp_normalization.h"
#include "ep_cpu/kernels/norm/norm_ops.h"
#include "ep_cpu/kernels/norm/rmsnorm.h"
#include "ep_cpu/kernels/norm/skip_simplified_layernorm.h"
#include "ep_cpu/kernels/pooling/pooling.h"
#include "ep_cpu/kernels/qlinear_matmul/qlinear_matmul.h"
#include "ep_cpu/kernels/quantize/quantization.h"
#include "ep_cpu/kernels/resize/affine_grid.h"
#include "ep_cpu/kernels/resize/grid_sample.h"
#include "ep_cpu/kernels/resize/resize.h"
#include "ep_cpu/kernels/reduce/reduce_ops.h"
#include "ep_cpu/kernels/rotary/rotary_embedding.h"
#include "ep_cpu/kernels/selection/arg_reduce.h"
#include "ep_cpu/kernels/selection/clip.h"
#include "ep_cpu/kernels/selection/non_max_suppression.h"
#include "ep_cpu/kernels/selection/nonzero.h"
#include "ep_cpu/kernels/selection/topk.h"
#include "ep_cpu/kernels/selection/unique.h"
#include "ep_cpu/kernels/signal/dft.h"
#include "ep_cpu/kernels/signal/stft.h"
#include "ep_cpu/kernels/signal/window.h"
#include "ep_cpu/kernels/softmax/softmax.h"
#include "ep_cpu/kernels/moe/block_quantized_moe.h"
#include "ep_cpu/kernels/moe/expert_host_cache.h"

namespace tarnel_ep_cpu::kernels {

namespace {

// The domain is part of an operator's identity and is compared byte for byte, both in the registry
// key and in the lookup index. A caller asking about a row must therefore pass the same spelling
// that the row was registered with; nothing here normalizes or aliases domain names.
constexpr std::string_view kOnnx = "";
// Several op types are registered under this domain and under kOnnx too, and the two rows are
// independent. LayerNormalization uses the same factory and facts in both, while Attention and
// RotaryEmbedding have a different factory and different facts in each, so leaving the domain out
// of a lookup would mix up two distinct operators.
constexpr std::string_view kMs = "com.microsoft";
// Op types registered under this domain, such as IndexShare and SparseKvGather, appear in the
// table under no other domain, so a lookup with kOnnx or kMs finds nothing for them.
[[maybe_unused]] constexpr std::string_view kVorq = "pkg.vorq";
// The output-shape families a line may name; a line that names none takes a
// rule of the binding's own for its op type.
constexpr auto kBroadcast = tarnel_ep_api::OutputShapeFamily::Broadcast;
// The family has to hold for the operator whatever its version, because output_shape_family_for_op
// reports one value per op type and domain. BitwiseAnd combines two inputs and takes kBroadcast,
// while BitwiseNot has a single input and takes kSameShape. Naming kSameShape for an operator
// whose output can differ in shape from its input would give callers a wrong answer, so such a
// row, Transpose for instance, names no family.
constexpr auto kSameShape = tarnel_ep_api::OutputShapeFamily::SameShape;

// Every QMoE kernel of the process leases its offloaded experts from the one
// host expert cache, created with the first table.
std::unique_ptr<tarnel_ep_api::KernelFactory> qmoe_with_host_cache(const FactoryBuildData&) {
  // The build data goes unused, but the parameter has to stay so that the function fits the make
  // slot of a row, which is called with a FactoryBuildData. The stateless helper is not used for
  // this row because this factory needs the cache as a constructor argument. Each registry gets a
  // QMoEFactory of its own, and what they have in common is the cache.
  return std::make_unique<qmoe::QMoEFactory>(qmoe::default_weight_offload_host_cache());
}

// Fills an empty registry with every registration, in order.
tarnel_ep_api::OpRegistry build_cpu_registry_recorded_inner() {
  // Starts from a fresh local registry on each call, so two calls share no factory objects. Both
  // public builders go through this function, which keeps the set of registered kernels the same
  // whether or not descriptors are wanted.
  tarnel_ep_api::OpRegistry registry;
  for (const CpuKernelRegistration& r : cpu_kernel_registrations()) {
    // The since version is used twice: in the key, and in the build data so that a factory can
    // depend on the version it serves. The two GridSample rows thus produce two keys, for 16 and
    // 20, and two factories built with 16 and 20. The claim is read through the facts pointer
    // without a null check, so each row must name its facts. Unlike the lookup functions, this
    // step uses the row's own facts, not those of the first row for the pair.
    registry.register_factory(tarnel_ep_api::OpKey{std::string(r.op_type), std::string(r.domain), r.since_version},
                              r.make(FactoryBuildData{r.since_version}), r.facts->claim);
  }
  // The registry leaves by value, so the caller owns it together with the factories handed to it.
  // The table stays behind unchanged and can serve the next build.
  return registry;
}

}  // namespace

// Returns a view of the whole table, building it on the first call. A row gives op type, domain,
// since version, the function that makes the factory, the facts and optionally a shape family.
// Rows for several versions may repeat one factory, as AveragePool does for 1, 7, 10, 11 and 19,
// or switch between them: Softmax uses SoftmaxLegacyFactory from 1 and SoftmaxFactory from 13.
// Rows of one op type and domain need the same facts and shape family, since lookups by that pair
// see only the first of them.
std::span<const CpuKernelRegistration> cpu_kernel_registrations() {
  // One line per registration, in registration order. Operators with several
  // since versions get one line per version, each building its own factory.
  static const std::vector<CpuKernelRegistration> rows = {
      {"GridSample", kOnnx, 16, with_since_version_32<grid_sample::GridSampleFactory>, &facts::kFloat},
      {"GridSample", kOnnx, 20, with_since_version_32<grid_sample::GridSampleFactory>, &facts::kFloat},
      {"Resize", kOnnx, 10, with_since_version_32<resize::ResizeFactory>, &facts::kResize},
      {"Resize", kOnnx, 11, with_since_version_32<resize::ResizeFactory>, &facts::kResize},
      {"AffineGrid", kOnnx, 20, stateless<affine_grid::AffineGridFactory>, &facts::kFloat},
      {"Col2Im", kOnnx, 18, stateless<col2im::Col2ImFactory>, &facts::kFloat},
      {"ConvTranspose", kOnnx, 1, stateless<conv_transpose::ConvTransposeFactory>, &facts::kConvTranspose},
      {"Conv", kOnnx, 1, stateless<conv::ConvFactory>, &facts::kConv},
      {"CenterCropPad", kOnnx, 18, stateless<center_crop_pad::CenterCropPadFactory>, &facts::kFloat},
      {"AveragePool", kOnnx, 1, stateless<pooling::AveragePoolFactory>, &facts::kPool},
      {"AveragePool", kOnnx, 7, stateless<pooling::AveragePoolFactory>, &facts::kPool},
      {"AveragePool", kOnnx, 10, stateless<pooling::AveragePoolFactory>, &facts::kPool},
      {"AveragePool", kOnnx, 11, stateless<pooling::AveragePoolFactory>, &facts::kPool},
      {"AveragePool", kOnnx, 19, stateless<pooling::AveragePoolFactory>, &facts::kPool},
      {"MaxPool", kOnnx, 1, stateless<pooling::MaxPoolFactory>, &facts::kMaxPool},
      {"MaxPool", kOnnx, 8, stateless<pooling::MaxPoolFactory>, &facts::kMaxPool},
      {"MaxPool", kOnnx, 10, stateless<pooling::MaxPoolFactory>, &facts::kMaxPool},
      {"MaxPool", kOnnx, 11, stateless<pooling::MaxPoolFactory>, &facts::kMaxPool},
      {"MaxPool", kOnnx, 12, stateless<pooling::MaxPoolFactory>, &facts::kMaxPool},
      {"GlobalAveragePool", kOnnx, 1, stateless<pooling::GlobalAveragePoolFactory>, &facts::kGlobalPool},
      {"GlobalMaxPool", kOnnx, 1, stateless<pooling::GlobalMaxPoolFactory>, &facts::kGlobalPool},
      {"LpPool", kOnnx, 18, stateless<pooling::LpPoolFactory>, &facts::kPool},
      {"GlobalLpPool", kOnnx, 2, stateless<pooling::GlobalLpPoolFactory>, &facts::kGlobalPool},
      {"SpaceToDepth", kOnnx, 13, stateless<space_to_depth::SpaceToDepthFactory>, &facts::kFloat},
      {"BatchNormalization", kOnnx, 7, stateless<norm_ops::BatchNormFactory>, &facts::kBatchNormalization, kSameShape},
      {"InstanceNormalization", kOnnx, 6, stateless<norm_ops::InstanceNormFactory>, &facts::kFloat, kSameShape},
      {"GroupNormalization", kOnnx, 18, with_since_version_64<norm_ops::GroupNormFactory>, &facts::kFloatCreatable, kSameShape},
      {"GroupNormalization", kOnnx, 21, with_since_version_64<norm_ops::GroupNormFactory>, &facts::kFloatCreatable, kSameShape},
      {"PRelu", kOnnx, 16, stateless<norm_ops::PReluFactory>, &facts::kFloat, kBroadcast},
      {"MatMul", kOnnx, 1, stateless<matmul::MatMulFactory>, &facts::kFloat},
      {"Einsum", kOnnx, 12, stateless<einsum::EinsumFactory>, &facts::kEinsum},
      {"MatMulNBits", kMs, 1, stateless<matmul_nbits::MatMulNBitsFactory>, &facts::kMatMulNBits},
      {"BlockQuantizedMatMul", kVorq, 1, stateless<block_quantized_matmul::BlockQuantizedMatMulFactory>, &facts::kFloat32},
      {"BlockQuantizedMoE", kVorq, 1, stateless<block_quantized_moe::BlockQuantizedMoEFactory>, &facts::kBlockQuantizedMoE},
      {"IndexShare", kVorq, 1, stateless<index_share::IndexShareFactory>, &facts::kIndexShare},
      {"DsaIndexSelect", kVorq, 1, stateless<dsa_index_select::DsaIndexSelectFactory>, &facts::kDsaIndexSelect},
      {"VarlenAttention", kVorq, 1, stateless<varlen_attention::VarlenAttentionFactory>, &facts::kVarlenAttention},
      {"PackedVarlenAttention", kVorq, 1, stateless<packed_varlen_attention::PackedVarlenAttentionFactory>, &facts::kPackedVarlenAttention},
      {"PackedMultiHeadAttention", kMs, 1, stateless<packed_multi_head_attention::PackedMultiHeadAttentionFactory>, &facts::kPackedMultiHeadAttention},
      {"SparseKvGather", kVorq, 1, stateless<sparse_kv_gather::SparseKvGatherFactory>, &facts::kSparseKvGather},
      {"CompressedSparseAttention", kVorq, 1, stateless<compressed_sparse_attention::CompressedSparseAttentionFactory>, &facts::kCompressedSparseAttention},
      {"Add", kOnnx, 1, stateless<add::AddFactory>, &facts::kNumeric, kBroadcast},
      {"Relu", kOnnx, 1, stateless<relu::ReluFactory>, &facts::kFloat, kSameShape},
      {"Reshape", kOnnx, 1, stateless<reshape::ReshapeFactory>, &facts::kNumericAndBool},
      {"Transpose", kOnnx, 1, stateless<transpose::TransposeFactory>, &facts::kNumericAndBool},
      {"Gather", kOnnx, 1, stateless<gather::GatherFactory>, &facts::kNumericAndBool},
      {"LayerNormalization", kOnnx, 1, stateless<layernorm::LayerNormFactory>, &facts::kFloat},
      {"LayerNormalization", kMs, 1, stateless<layernorm::LayerNormFactory>, &facts::kFloat},
      {"FusedMatMulBias", kMs, 1, stateless<fused_matmul_bias::FusedMatMulBiasFactory>, &facts::kFloat},
      {"FusedGemm", kMs, 1, stateless<fused_gemm::FusedGemmFactory>, &facts::kFloat},
      {"FusedAttention", kMs, 1, stateless<fused_attention::FusedAttentionFactory>, &facts::kFloat},
      {"GroupQueryAttention", kMs, 1, stateless<group_query_attention::GroupQueryAttentionFactory>, &facts::kGroupQueryAttention},
      {"MultiHeadAttention", kMs, 1, stateless<multi_head_attention::MultiHeadAttentionFactory>, &facts::kMultiHeadAttention},
      {"Attention", kMs, 1, stateless<msft_attention::MsftAttentionFactory>, &facts::kContribAttention},
      {"CausalConvWithState", kMs, 1, stateless<causal_conv::CausalConvWithStateFactory>, &facts::kFloatCreatable},
      {"CausalConvWithState", kOnnx, 27, stateless<causal_conv::CausalConvWithStateFactory>, &facts::kFloatCreatable},
      {"LinearAttention", kMs, 1, stateless<linear_attention::LinearAttentionFactory>, &facts::kFloatCreatable},
      {"LinearAttention", kOnnx, 1, stateless<linear_attention::LinearAttentionFactory>, &facts::kFloatCreatable},
      {"GatherBlockQuantized", kMs, 1, stateless<gather_block_quantized::GatherBlockQuantizedFactory>, &facts::kFloat},
      {"Attention", kOnnx, 23, with_since_version_32<attention::AttentionFactory>, &facts::kOnnxAttention},
      {"Attention", kOnnx, 24, with_since_version_32<attention::AttentionFactory>, &facts::kOnnxAttention},
      {"Gelu", kMs, 1, stateless<gelu::GeluFactory>, &facts::kFloat, kSameShape},
      {"BiasGelu", kMs, 1, stateless<contrib_fused::BiasGeluFactory>, &facts::kBiasGelu, kSameShape},
      {"FastGelu", kMs, 1, stateless<contrib_fused::FastGeluFactory>, &facts::kFastGelu, kSameShape},
      {"QuickGelu", kMs, 1, stateless<contrib_fused::QuickGeluFactory>, &facts::kQuickGelu, kSameShape},
      {"Silu", kMs, 1, stateless<activations::SiluFactory>, &facts::kFloat, kSameShape},
      {"SkipLayerNormalization", kMs, 1, stateless<contrib_fused::SkipLayerNormFactory>, &facts::kSkipLayerNormalization},
      {"SimplifiedLayerNormalization", kMs, 1, stateless<contrib_fused::SimplifiedLayerNormFactory>, &facts::kFloat},
      {"SimplifiedLayerNormalization", kOnnx, 1, stateless<contrib_fused::SimplifiedLayerNormFactory>, &facts::kFloat},
      {"SkipSimplifiedLayerNormalization", kMs, 1, stateless<skip_simplified_layernorm::SkipSimplifiedLayerNormFactory>, &facts::kFloat},
      {"MoE", kMs, 1, stateless<moe::MoEFactory>, &facts::kMoE, kSameShape},
      {"QMoE", kMs, 1, qmoe_with_host_cache, &facts::kQMoE, kSameShape},
      {"Gelu", kOnnx, 20, stateless<gelu::StdGeluFactory>, &facts::kFloat, kSameShape},
      {"RMSNormalization", kOnnx, 23, stateless<rmsnorm::RmsNormFactory>, &facts::kFloatCreatable},
      {"LpNormalization", kOnnx, 1, stateless<lp_normalization::LpNormalizationFactory>, &facts::kFloatCreatable, kSameShape},
      {"RotaryEmbedding", kOnnx, 23, stateless<rotary_embedding::RotaryEmbeddingFactory>, &facts::kOnnxRotaryEmbedding},
      {"RotaryEmbedding", kMs, 1, stateless<rotary_embedding::RotaryEmbeddingContribFactory>, &facts::kContribRotaryEmbedding},
      {"Swish", kOnnx, 24, stateless<activations::SwishFactory>, &facts::kFloat, kSameShape},
      {"Sub", kOnnx, 1, stateless<elementwise::SubFactory>, &facts::kNumeric, kBroadcast},
      {"Mul", kOnnx, 1, stateless<elementwise::MulFactory>, &facts::kNumeric, kBroadcast},
      {"Div", kOnnx, 1, stateless<elementwise::DivFactory>, &facts::kNumeric, kBroadcast},
      {"Mod", kOnnx, 10, stateless<elementwise::ModFactory>, &facts::kNumeric, kBroadcast},
      {"Pow", kOnnx, 1, stateless<elementwise::PowFactory>, &facts::kNumeric, kBroadcast},
      {"IsInf", kOnnx, 10, stateless<is_inf::IsInfFactory>, &facts::kIsInf, kSameShape},
      {"IsNaN", kOnnx, 9, stateless<is_nan::IsNaNFactory>, &facts::kIsNaN, kSameShape},
      {"EyeLike", kOnnx, 9, stateless<eye_like::EyeLikeFactory>, &facts::kFloat, kSameShape},
      {"Min", kOnnx, 1, stateless<elementwise::MinFactory>, &facts::kNumeric, kBroadcast},
      {"Max", kOnnx, 1, stateless<elementwise::MaxFactory>, &facts::kNumeric, kBroadcast},
      {"Sum", kOnnx, 1, stateless<elementwise::SumFactory>, &facts::kNumeric, kBroadcast},
      {"Mean", kOnnx, 1, stateless<elementwise::MeanFactory>, &facts::kNumeric, kBroadcast},
      {"Sqrt", kOnnx, 1, stateless<elementwise::SqrtFactory>, &facts::kFloat, kSameShape},
      {"Erf", kOnnx, 1, stateless<elementwise::ErfFactory>, &facts::kFloat, kSameShape},
      {"Tanh", kOnnx, 1, stateless<elementwise::TanhFactory>, &facts::kFloat, kSameShape},
      {"Cast", kOnnx, 1, stateless<cast::CastFactory>, &facts::kNumericAndBool, kSameShape},
      {"CastLike", kOnnx, 15, stateless<cast::CastLikeFactory>, &facts::kNumericAndBool, kSameShape},
      {"Identity", kOnnx, 1, stateless<identity::IdentityFactory>, &facts::kNumericAndBool, kSameShape},
      {"ReduceMean", kOnnx, 1, stateless<reduce::ReduceMeanFactory>, &facts::kFloatReduction},
      {"Softmax", kOnnx, 1, stateless<softmax::SoftmaxLegacyFactory>, &facts::kFloat, kSameShape},
      {"Softmax", kOnnx, 13, stateless<softmax::SoftmaxFactory>, &facts::kFloat, kSameShape},
      {"LogSoftmax", kOnnx, 1, stateless<log_softmax::LogSoftmaxLegacyFactory>, &facts::kFloat, kSameShape},
      {"LogSoftmax", kOnnx, 13, stateless<log_softmax::LogSoftmaxFactory>, &facts::kFloat, kSameShape},
      {"Shape", kOnnx, 1, stateless<shape::ShapeFactory>, &facts::kNumericAndBool},
      {"Unsqueeze", kOnnx, 1, stateless<unsqueeze::UnsqueezeFactory>, &facts::kNumericAndBool},
      {"Expand", kOnnx, 1, stateless<expand::ExpandFactory>, &facts::kNumericAndBool},
      {"Slice", kOnnx, 1, stateless<slice::SliceFactory>, &facts::kSlice},
      {"Split", kOnnx, 1, stateless<split::SplitFactory>, &facts::kNumericAndBool},
      {"Split", kOnnx, 18, stateless<split::SplitFactory>, &facts::kNumericAndBool},
      {"Unique", kOnnx, 11, stateless<unique::UniqueFactory>, &facts::kNumericAndBool},
      {"Dropout", kOnnx, 13, stateless<dropout::DropoutFactory>, &facts::kDropout},
      {"Dropout", kOnnx, 22, stateless<dropout::DropoutFactory>, &facts::kDropout},
      {"Pad", kOnnx, 1, stateless<pad::PadFactory>, &facts::kNumericAndBool},
      {"ConstantOfShape", kOnnx, 1, stateless<constant_of_shape::ConstantOfShapeFactory>, &facts::kNumericAndBool},
      {"Constant", kOnnx, 1, stateless<constant::ConstantFactory>, &facts::kNumericAndBool},
      {"Gemm", kOnnx, 1, stateless<gemm::GemmFactory>, &facts::kFloat},
      {"QuantizeLinear", kOnnx, 10, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 10, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"QuantizeLinear", kOnnx, 13, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 13, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"QuantizeLinear", kOnnx, 19, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 19, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"QuantizeLinear", kOnnx, 21, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 21, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"QuantizeLinear", kOnnx, 23, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 23, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"QuantizeLinear", kOnnx, 25, stateless<quantization::QuantizeLinearFactory>, &facts::kQuantizeLinear, kSameShape},
      {"DequantizeLinear", kOnnx, 25, stateless<quantization::DequantizeLinearFactory>, &facts::kDequantizeLinear, kSameShape},
      {"DynamicQuantizeLinear", kOnnx, 11, stateless<quantization::DynamicQuantizeLinearFactory>, &facts::kNumeric},
      {"QLinearMatMul", kOnnx, 10, stateless<qlinear_matmul::QLinearMatMulFactory>, &facts::kQLinearMatMul},
      {"Abs", kOnnx, 1, stateless<unary_math::AbsFactory>, &facts::kFloat, kSameShape},
      {"Neg", kOnnx, 1, stateless<unary_math::NegFactory>, &facts::kFloat, kSameShape},
      {"Reciprocal", kOnnx, 1, stateless<unary_math::ReciprocalFactory>, &facts::kFloat, kSameShape},
      {"Exp", kOnnx, 1, stateless<unary_math::ExpFactory>, &facts::kFloat, kSameShape},
      {"Log", kOnnx, 1, stateless<unary_math::LogFactory>, &facts::kFloat, kSameShape},
      {"Sign", kOnnx, 1, stateless<unary_math::SignFactory>, &facts::kFloat, kSameShape},
      {"Floor", kOnnx, 1, stateless<unary_math::FloorFactory>, &facts::kFloat, kSameShape},
      {"Ceil", kOnnx, 1, stateless<unary_math::CeilFactory>, &facts::kFloat, kSameShape},
      {"Round", kOnnx, 1, stateless<unary_math::RoundFactory>, &facts::kFloat, kSameShape},
      {"Sin", kOnnx, 1, stateless<unary_math::SinFactory>, &facts::kFloat, kSameShape},
      {"Cos", kOnnx, 1, stateless<unary_math::CosFactory>, &facts::kFloat, kSameShape},
      {"Sigmoid", kOnnx, 1, stateless<unary_math::SigmoidFactory>, &facts::kFloat, kSameShape},
      {"Softplus", kOnnx, 1, stateless<unary_math::SoftplusFactory>, &facts::kFloat, kSameShape},
      {"Softsign", kOnnx, 1, stateless<unary_math::SoftsignFactory>, &facts::kFloat, kSameShape},
      {"Acos", kOnnx, 1, stateless<unary_math::AcosFactory>, &facts::kFloat, kSameShape},
      {"Acosh", kOnnx, 1, stateless<unary_math::AcoshFactory>, &facts::kFloat, kSameShape},
      {"Asin", kOnnx, 1, stateless<unary_math::AsinFactory>, &facts::kFloat, kSameShape},
      {"Asinh", kOnnx, 1, stateless<unary_math::AsinhFactory>, &facts::kFloat, kSameShape},
      {"Atan", kOnnx, 1, stateless<unary_math::AtanFactory>, &facts::kFloat, kSameShape},
      {"Atanh", kOnnx, 1, stateless<unary_math::AtanhFactory>, &facts::kFloat, kSameShape},
      {"Cosh", kOnnx, 1, stateless<unary_math::CoshFactory>, &facts::kFloat, kSameShape},
      {"Sinh", kOnnx, 1, stateless<unary_math::SinhFactory>, &facts::kFloat, kSameShape},
      {"Tan", kOnnx, 1, stateless<unary_math::TanFactory>, &facts::kFloat, kSameShape},
      {"Elu", kOnnx, 1, stateless<activations::EluFactory>, &facts::kFloat, kSameShape},
      {"Celu", kOnnx, 12, stateless<activations::CeluFactory>, &facts::kFloat, kSameShape},
      {"Mish", kOnnx, 18, stateless<activations::MishFactory>, &facts::kFloat, kSameShape},
      {"LeakyRelu", kOnnx, 1, stateless<activations::LeakyReluFactory>, &facts::kFloat, kSameShape},
      {"HardSigmoid", kOnnx, 1, stateless<activations::HardSigmoidFactory>, &facts::kFloat, kSameShape},
      {"HardSwish", kOnnx, 14, stateless<activations::HardSwishFactory>, &facts::kFloat, kSameShape},
      {"Selu", kOnnx, 6, stateless<activations::SeluFactory>, &facts::kFloat, kSameShape},
      {"ThresholdedRelu", kOnnx, 10, stateless<activations::ThresholdedReluFactory>, &facts::kFloat, kSameShape},
      {"And", kOnnx, 7, stateless<logical::AndFactory>, &facts::kBool, kBroadcast},
      {"Or", kOnnx, 7, stateless<logical::OrFactory>, &facts::kBool, kBroadcast},
      {"Xor", kOnnx, 7, stateless<logical::XorFactory>, &facts::kBool, kBroadcast},
      {"Not", kOnnx, 1, stateless<logical::NotFactory>, &facts::kBool, kSameShape},
      {"Equal", kOnnx, 1, stateless<logical::EqualFactory>, &facts::kComparison, kBroadcast},
      {"Greater", kOnnx, 1, stateless<logical::GreaterFactory>, &facts::kComparison, kBroadcast},
      {"GreaterOrEqual", kOnnx, 1, stateless<logical::GreaterOrEqualFactory>, &facts::kComparison, kBroadcast},
      {"Less", kOnnx, 1, stateless<logical::LessFactory>, &facts::kComparison, kBroadcast},
      {"LessOrEqual", kOnnx, 1, stateless<logical::LessOrEqualFactory>, &facts::kComparison, kBroadcast},
      {"Where", kOnnx, 1, stateless<where_op::WhereFactory>, &facts::kNumericAndBool, kBroadcast},
      {"ReduceSum", kOnnx, 1, stateless<reduce_ops::ReduceSumFactory>, &facts::kIntegerReduction},
      {"ReduceMax", kOnnx, 1, stateless<reduce_ops::ReduceMaxFactory>, &facts::kIntegerReduction},
      {"ReduceMin", kOnnx, 1, stateless<reduce_ops::ReduceMinFactory>, &facts::kIntegerReduction},
      {"ReduceProd", kOnnx, 1, stateless<reduce_ops::ReduceProdFactory>, &facts::kIntegerReduction},
      {"ReduceSumSquare", kOnnx, 1, stateless<reduce_ops::ReduceSumSquareFactory>, &facts::kFloatReduction},
      {"ReduceL1", kOnnx, 1, stateless<reduce_ops::ReduceL1Factory>, &facts::kFloatReduction},
      {"ReduceL2", kOnnx, 1, stateless<reduce_ops::ReduceL2Factory>, &facts::kFloatReduction},
      {"ReduceLogSum", kOnnx, 1, stateless<reduce_ops::ReduceLogSumFactory>, &facts::kFloatReduction},
      {"ReduceLogSumExp", kOnnx, 1, stateless<reduce_ops::ReduceLogSumExpFactory>, &facts::kFloatReduction},
      {"ReduceLogSumExp", kOnnx, 18, stateless<reduce_ops::ReduceLogSumExpFactory>, &facts::kFloatReduction},
      {"Concat", kOnnx, 1, stateless<concat::ConcatFactory>, &facts::kNumericAndBool},
      {"Flatten", kOnnx, 1, stateless<movement_ops::FlattenFactory>, &facts::kNumericAndBool},
      {"Squeeze", kOnnx, 1, stateless<movement_ops::SqueezeFactory>, &facts::kNumericAndBool},
      {"Size", kOnnx, 1, stateless<movement_ops::SizeFactory>, &facts::kNumericAndBool},
      {"Trilu", kOnnx, 14, stateless<movement_ops::TriluFactory>, &facts::kTrilu, kSameShape},
      {"GatherElements", kOnnx, 11, stateless<indexing::GatherElementsFactory>, &facts::kNumericAndBool},
      {"GatherND", kOnnx, 11, stateless<indexing::GatherNDFactory>, &facts::kNumericAndBool},
      {"ScatterElements", kOnnx, 11, stateless<indexing::ScatterElementsFactory>, &facts::kScatterElements, kSameShape},
      {"ScatterElements", kOnnx, 16, stateless<indexing::ScatterElementsFactory>, &facts::kScatterElements, kSameShape},
      {"ScatterND", kOnnx, 11, stateless<indexing::ScatterNDFactory>, &facts::kScatterND, kSameShape},
      {"ScatterND", kOnnx, 16, stateless<indexing::ScatterNDFactory>, &facts::kScatterND, kSameShape},
      {"ScatterND", kOnnx, 18, stateless<indexing::ScatterNDFactory>, &facts::kScatterND, kSameShape},
      {"OneHot", kOnnx, 9, stateless<indexing::OneHotFactory>, &facts::kNumericAndBool},
      {"TensorScatter", kOnnx, 24, stateless<tensor_scatter::TensorScatterFactory>, &facts::kTensorScatter, kSameShape},
      {"OneHot", kOnnx, 11, stateless<onehot::OneHotFactory>, &facts::kNumericAndBool},
      {"BitShift", kOnnx, 11, stateless<bitshift::BitShiftFactory>, &facts::kBitShift, kBroadcast},
      {"Compress", kOnnx, 11, stateless<compress::CompressFactory>, &facts::kNumericAndBool},
      {"Tile", kOnnx, 6, stateless<sequence::TileFactory>, &facts::kTile},
      {"Range", kOnnx, 11, stateless<sequence::RangeFactory>, &facts::kNumeric},
      {"CumSum", kOnnx, 14, stateless<sequence::CumSumFactory>, &facts::kCumSum, kSameShape},
      {"CumProd", kOnnx, 26, stateless<sequence::CumProdFactory>, &facts::kCumProd, kSameShape},
      {"HannWindow", kOnnx, 17, stateless<window::HannWindowFactory>, &facts::kWindow},
      {"HammingWindow", kOnnx, 17, stateless<window::HammingWindowFactory>, &facts::kWindow},
      {"BlackmanWindow", kOnnx, 17, stateless<window::BlackmanWindowFactory>, &facts::kWindow},
      {"DFT", kOnnx, 17, stateless<dft::DftFactory>, &facts::kDft},
      {"STFT", kOnnx, 17, stateless<stft::StftFactory>, &facts::kStft},
      {"BitwiseAnd", kOnnx, 18, stateless<bitwise::BitwiseAndFactory>, &facts::kInteger, kBroadcast},
      {"BitwiseOr", kOnnx, 18, stateless<bitwise::BitwiseOrFactory>, &facts::kInteger, kBroadcast},
      {"BitwiseXor", kOnnx, 18, stateless<bitwise::BitwiseXorFactory>, &facts::kInteger, kBroadcast},
      {"BitwiseNot", kOnnx, 18, stateless<bitwise::BitwiseNotFactory>, &facts::kInteger, kSameShape},
      {"Clip", kOnnx, 1, stateless<selection::ClipFactory>, &facts::kNumeric, kSameShape},
      {"ArgMax", kOnnx, 1, stateless<selection::ArgMaxFactory>, &facts::kNumeric},
      {"ArgMin", kOnnx, 1, stateless<selection::ArgMinFactory>, &facts::kNumeric},
      {"TopK", kOnnx, 10, stateless<selection::TopKFactory>, &facts::kNumeric},
      {"NonMaxSuppression", kOnnx, 10, stateless<selection::NonMaxSuppressionFactory>, &facts::kNonMaxSuppression},
      {"NonZero", kOnnx, 9, stateless<selection::NonZeroFactory>, &facts::kNumericAndBool},
      {"Hardmax", kOnnx, 13, stateless<hardmax::HardmaxFactory>, &facts::kFloat, kSameShape},
  };
  // The span does not own the rows; it stays valid because the vector is static and const, so its
  // elements are neither moved nor freed before program exit. The lookup index depends on this, as
  // it stores raw pointers to the elements. Making the vector a non-static local would leave both
  // the span and those pointers dangling. Initialization of a local static is thread-safe in C++,
  // so concurrent first calls still build the table once.
  return rows;
}

namespace {

// The first line of an (op type, domain) pair, which stands for all of them;
// null for a pair the table does not hold.
const CpuKernelRegistration* first_line(std::string_view op_type, std::string_view domain) {
  // Domain and op type joined by a byte no name holds.
  static const std::unordered_map<std::string, const CpuKernelRegistration*> index = [] {
    // The lambda runs a single time, when first_line is first called, and its result becomes the
    // static index. Filling a local map first lets the finished index be const, so later lookups
    // from several threads can read it without a lock. If an allocation throws here, the static
    // counts as uninitialized and the next call tries again.
    std::unordered_map<std::string, const CpuKernelRegistration*> m;
    // Asking for the rows here also forces the table to be built before the index is complete.
    // Statics are destroyed in reverse order of completion, so at exit the index goes before the
    // rows it points to. The loop variable must remain a reference: with a copy per iteration, the
    // address stored below would belong to a temporary object and not to the table.
    for (const CpuKernelRegistration& r : cpu_kernel_registrations()) {
      // try_emplace leaves an existing entry alone, which is what makes the first row win. For
      // Softmax the row with version 1 goes in, and the row with version 13 finds the key taken
      // and is skipped. Assigning through operator[] would keep the last row instead. The order of
      // the rows in the table therefore matters to lookups. Only the pointer is stored, so the row
      // itself is not copied.
      m.try_emplace(std::string(r.domain) + '\n' + std::string(r.op_type), &r);
    }
    // Returning the map cannot invalidate its values, since they point into the table and not into
    // the map.
    return m;
  }();
  // The index is keyed by std::string with the default hash, so find needs a real string and the
  // two views have to be joined into one first. The parts must go in the same order as when the
  // index was filled, domain before op type, or no lookup would match.
  std::string key;
  // Reserves the exact final length so that the appends below cause no further allocation. For
  // "com.microsoft" and "Gelu" that is 13 + 1 + 4 = 18 characters, the 1 being the separator.
  key.reserve(domain.size() + 1 + op_type.size());
  // In the middle call the count comes first and the character second, so it adds a single
  // newline. The example pair becomes "com.microsoft", a newline and "Gelu". Without the
  // separator, pairs that split the same characters at different places would share a key: "ab"
  // with "c" and "a" with "bc" would both give "abc".
  key.append(domain).append(1, '\n').append(op_type);
  // The match is exact and case-sensitive, so "gelu" does not find the Gelu row. find also leaves
  // the map unchanged on a miss, whereas operator[] would insert an entry and could not be called
  // on a const map.
  const auto it = index.find(key);
  // The end iterator must not be dereferenced, so a miss is turned into null before the stored
  // pointer is read. Callers have to test for null. A non-null result points into the static table
  // and must not be deleted.
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// Gives the facts for an operator without regard to version, taken from the first row of its op
// type and domain. The result is null when the table has no such pair. Otherwise it is the very
// pointer held by the row, so the caller does not own it, and operators that name the same facts,
// such as Conv's neighbours CenterCropPad and Col2Im with kFloat, return the same address.
const OperatorFacts* operator_facts(std::string_view op_type, std::string_view domain) {
  const CpuKernelRegistration* line = first_line(op_type, domain);
  // The null test must come before the member access, as an unknown op type or domain is an
  // ordinary outcome here and not an error.
  return line ? line->facts : nullptr;
}

// Tells how an operator's output shape relates to its inputs, from the same row that
// operator_facts reads, so the two answers agree about which registration they describe. Mul
// yields Broadcast and Tanh yields SameShape, each in the kOnnx domain; asking for Mul under kMs
// finds no row and yields the fallback.
tarnel_ep_api::OutputShapeFamily output_shape_family_for_op(std::string_view op_type, std::string_view domain) {
  const CpuKernelRegistration* line = first_line(op_type, domain);
  // An unknown pair falls back to OwnRule, so no shape relation is promised for an operator the
  // table does not hold. The returned value does not say that the pair was missing. A caller that
  // needs to know can ask operator_facts, which returns null in just that case because each row
  // names its facts.
  return line ? line->shape : tarnel_ep_api::OutputShapeFamily::OwnRule;
}

// Gives code outside this source file access to the builder, which has internal linkage through
// its unnamed namespace. Each call runs every make function again, so callers that need the
// registry repeatedly should keep the one they got.
tarnel_ep_api::OpRegistry build_cpu_registry() { return build_cpu_registry_recorded_inner(); }

// Returns a registry along with descriptors derived from that same registry, so the two cannot
// drift apart as they might if the descriptors were gathered separately from the table.
std::pair<tarnel_ep_api::OpRegistry, std::vector<CpuOpDescriptor>> build_cpu_registry_with_descriptors() {
  tarnel_ep_api::OpRegistry registry = build_cpu_registry_recorded_inner();
  // Has to run after the registry is complete and before it is moved from in the return statement.
  // Swapping those steps would describe a moved-from registry.
  std::vector<CpuOpDescriptor> descriptors = descriptors_from_registry(registry);
  // Named locals inside a braced initializer are not moved implicitly, so without std::move the
  // pair would be built from copies of the registry and the vector. Neither local may be used
  // after this point.
  return {std::move(registry), std::move(descriptors)};
}

}  // namespace tarnel_ep_cpu::kernels
