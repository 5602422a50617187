/*
 * Turns one static list of rows into operator registries. A row holds a key and a pointer to a
 * maker function, so the list itself creates no factory; the makers run when a registry is filled,
 * and each registry therefore gets factory objects of its own. Both public builders go through the
 * same private fill function, which keeps their registrations identical. The variant with
 * descriptors derives them from the filled registry, not from the rows, and has to do so before it
 * moves that registry into its result.
 */
#include "ep_cpu/kernels/kernel_table.h"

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

// The domain is part of a registration's key, so one operator name can stand under two domains
// without the rows meeting. Gelu, for example, is bound to GeluFactory under kMs at version 1 and
// to StdGeluFactory under kOnnx at version 20. LayerNormalization, in contrast, uses the same
// factory type under both domains. When editing a row, check the domain as well as the name, since
// the wrong constant still compiles and merely registers the kernel under another key.
constexpr std::string_view kOnnx = "";
// Rows under this domain are all registered at since version 1; the operators that have several
// since versions have them under kOnnx. Several names here also occur under kOnnx, among them
// Attention, RotaryEmbedding, LinearAttention and CausalConvWithState, and the two rows may name
// different factories: RotaryEmbedding has RotaryEmbeddingContribFactory here and
// RotaryEmbeddingFactory there.
constexpr std::string_view kMs = "com.microsoft";
// Operators listed under this domain occur under no other one in the table, and each has a single
// row at since version 1 built by stateless. The attribute only silences an unused-variable
// warning, should a build have no row that names the constant.
[[maybe_unused]] constexpr std::string_view kVorq = "pkg.vorq";

// Every QMoE kernel of the process leases its offloaded experts from the one
// host expert cache, created with the first table.
std::unique_ptr<tarnel_ep_api::KernelFactory> qmoe_with_host_cache(const FactoryBuildData&) {
  // QMoEFactory takes a constructor argument, which stateless cannot supply, so the row needs a
  // maker of its own. It keeps the FactoryMaker signature, because the row stores a plain function
  // pointer; for the same reason a lambda with captures could not take its place. The build data
  // goes unnamed since nothing here depends on the version. Each call returns a new factory, so
  // two registries have separate QMoE factories while both are given the default host cache.
  return std::make_unique<qmoe::QMoEFactory>(qmoe::default_weight_offload_host_cache());
}

// Fills an empty registry with every registration, in order.
tarnel_ep_api::OpRegistry build_cpu_registry_recorded_inner() {
  // Starts empty on each call and is a local object, so concurrent builders fill separate
  // registries and share just the constant rows and whatever the factories themselves share, such
  // as the QMoE host cache. If a maker throws, unwinding destroys the partly filled registry and
  // the caller receives nothing.
  tarnel_ep_api::OpRegistry registry;
  // The reference avoids copying rows, and the rows outlive the loop because they have static
  // storage. The first call in the process also constructs the list; later calls just walk it.
  for (const CpuKernelRegistration& r : cpu_kernel_registrations()) {
    // The row's string views are copied into owning strings, so the key does not point into the
    // table. The since version is passed twice, once in the key and once in the build data, and
    // both come from the same row so that they cannot disagree. For the row GroupNormalization at
    // 21 the key carries 21 and with_since_version_64 constructs GroupNormFactory with 21; for
    // Softmax at 13 the key carries 13 but stateless drops the build data. The factory arrives as
    // a temporary unique_ptr, leaving no owner behind in this function.
    registry.register_factory(tarnel_ep_api::OpKey{std::string(r.op_type), std::string(r.domain), r.since_version},
                              r.make(FactoryBuildData{r.since_version}));
  }
  // Returning the local by name lets the compiler elide the copy or else move it, so the
  // registered factories reach the caller without being rebuilt.
  return registry;
}

}  // namespace

// The maker decides what a factory learns about its version. Resize at 10 and 11 shares one
// factory type that is told the number through with_since_version_32. Softmax at 1 and 13 uses
// stateless with two different types, so the choice of type carries the difference. QuantizeLinear
// has six rows from 10 to 25 with one type and stateless, so its factories are constructed
// identically. Changing a row from a version maker to stateless therefore takes the version away
// from the factory, and fails to compile if the type has no default constructor.
std::span<const CpuKernelRegistration> cpu_kernel_registrations() {
  // One line per registration, in registration order. Operators with several
  // since versions get one line per version, each building its own factory.
  static const std::vector<CpuKernelRegistration> rows = {
      {"GridSample", kOnnx, 16, with_since_version_32<grid_sample::GridSampleFactory>},
      {"GridSample", kOnnx, 20, with_since_version_32<grid_sample::GridSampleFactory>},
      {"Resize", kOnnx, 10, with_since_version_32<resize::ResizeFactory>},
      {"Resize", kOnnx, 11, with_since_version_32<resize::ResizeFactory>},
      {"AffineGrid", kOnnx, 20, stateless<affine_grid::AffineGridFactory>},
      {"Col2Im", kOnnx, 18, stateless<col2im::Col2ImFactory>},
      {"ConvTranspose", kOnnx, 1, stateless<conv_transpose::ConvTransposeFactory>},
      {"Conv", kOnnx, 1, stateless<conv::ConvFactory>},
      {"CenterCropPad", kOnnx, 18, stateless<center_crop_pad::CenterCropPadFactory>},
      {"AveragePool", kOnnx, 1, stateless<pooling::AveragePoolFactory>},
      {"AveragePool", kOnnx, 7, stateless<pooling::AveragePoolFactory>},
      {"AveragePool", kOnnx, 10, stateless<pooling::AveragePoolFactory>},
      {"AveragePool", kOnnx, 11, stateless<pooling::AveragePoolFactory>},
      {"AveragePool", kOnnx, 19, stateless<pooling::AveragePoolFactory>},
      {"MaxPool", kOnnx, 1, stateless<pooling::MaxPoolFactory>},
      {"MaxPool", kOnnx, 8, stateless<pooling::MaxPoolFactory>},
      {"MaxPool", kOnnx, 10, stateless<pooling::MaxPoolFactory>},
      {"MaxPool", kOnnx, 11, stateless<pooling::MaxPoolFactory>},
      {"MaxPool", kOnnx, 12, stateless<pooling::MaxPoolFactory>},
      {"GlobalAveragePool", kOnnx, 1, stateless<pooling::GlobalAveragePoolFactory>},
      {"GlobalMaxPool", kOnnx, 1, stateless<pooling::GlobalMaxPoolFactory>},
      {"LpPool", kOnnx, 18, stateless<pooling::LpPoolFactory>},
      {"GlobalLpPool", kOnnx, 2, stateless<pooling::GlobalLpPoolFactory>},
      {"SpaceToDepth", kOnnx, 13, stateless<space_to_depth::SpaceToDepthFactory>},
      {"BatchNormalization", kOnnx, 7, stateless<norm_ops::BatchNormFactory>},
      {"InstanceNormalization", kOnnx, 6, stateless<norm_ops::InstanceNormFactory>},
      {"GroupNormalization", kOnnx, 18, with_since_version_64<norm_ops::GroupNormFactory>},
      {"GroupNormalization", kOnnx, 21, with_since_version_64<norm_ops::GroupNormFactory>},
      {"PRelu", kOnnx, 16, stateless<norm_ops::PReluFactory>},
      {"MatMul", kOnnx, 1, stateless<matmul::MatMulFactory>},
      {"Einsum", kOnnx, 12, stateless<einsum::EinsumFactory>},
      {"MatMulNBits", kMs, 1, stateless<matmul_nbits::MatMulNBitsFactory>},
      {"BlockQuantizedMatMul", kVorq, 1, stateless<block_quantized_matmul::BlockQuantizedMatMulFactory>},
      {"BlockQuantizedMoE", kVorq, 1, stateless<block_quantized_moe::BlockQuantizedMoEFactory>},
      {"IndexShare", kVorq, 1, stateless<index_share::IndexShareFactory>},
      {"DsaIndexSelect", kVorq, 1, stateless<dsa_index_select::DsaIndexSelectFactory>},
      {"VarlenAttention", kVorq, 1, stateless<varlen_attention::VarlenAttentionFactory>},
      {"PackedVarlenAttention", kVorq, 1, stateless<packed_varlen_attention::PackedVarlenAttentionFactory>},
      {"PackedMultiHeadAttention", kMs, 1, stateless<packed_multi_head_attention::PackedMultiHeadAttentionFactory>},
      {"SparseKvGather", kVorq, 1, stateless<sparse_kv_gather::SparseKvGatherFactory>},
      {"CompressedSparseAttention", kVorq, 1, stateless<compressed_sparse_attention::CompressedSparseAttentionFactory>},
      {"Add", kOnnx, 1, stateless<add::AddFactory>},
      {"Relu", kOnnx, 1, stateless<relu::ReluFactory>},
      {"Reshape", kOnnx, 1, stateless<reshape::ReshapeFactory>},
      {"Transpose", kOnnx, 1, stateless<transpose::TransposeFactory>},
      {"Gather", kOnnx, 1, stateless<gather::GatherFactory>},
      {"LayerNormalization", kOnnx, 1, stateless<layernorm::LayerNormFactory>},
      {"LayerNormalization", kMs, 1, stateless<layernorm::LayerNormFactory>},
      {"FusedMatMulBias", kMs, 1, stateless<fused_matmul_bias::FusedMatMulBiasFactory>},
      {"FusedGemm", kMs, 1, stateless<fused_gemm::FusedGemmFactory>},
      {"FusedAttention", kMs, 1, stateless<fused_attention::FusedAttentionFactory>},
      {"GroupQueryAttention", kMs, 1, stateless<group_query_attention::GroupQueryAttentionFactory>},
      {"MultiHeadAttention", kMs, 1, stateless<multi_head_attention::MultiHeadAttentionFactory>},
      {"Attention", kMs, 1, stateless<msft_attention::MsftAttentionFactory>},
      {"CausalConvWithState", kMs, 1, stateless<causal_conv::CausalConvWithStateFactory>},
      {"CausalConvWithState", kOnnx, 27, stateless<causal_conv::CausalConvWithStateFactory>},
      {"LinearAttention", kMs, 1, stateless<linear_attention::LinearAttentionFactory>},
      {"LinearAttention", kOnnx, 1, stateless<linear_attention::LinearAttentionFactory>},
      {"GatherBlockQuantized", kMs, 1, stateless<gather_block_quantized::GatherBlockQuantizedFactory>},
      {"Attention", kOnnx, 23, with_since_version_32<attention::AttentionFactory>},
      {"Attention", kOnnx, 24, with_since_version_32<attention::AttentionFactory>},
      {"Gelu", kMs, 1, stateless<gelu::GeluFactory>},
      {"BiasGelu", kMs, 1, stateless<contrib_fused::BiasGeluFactory>},
      {"FastGelu", kMs, 1, stateless<contrib_fused::FastGeluFactory>},
      {"QuickGelu", kMs, 1, stateless<contrib_fused::QuickGeluFactory>},
      {"Silu", kMs, 1, stateless<activations::SiluFactory>},
      {"SkipLayerNormalization", kMs, 1, stateless<contrib_fused::SkipLayerNormFactory>},
      {"SimplifiedLayerNormalization", kMs, 1, stateless<contrib_fused::SimplifiedLayerNormFactory>},
      {"SimplifiedLayerNormalization", kOnnx, 1, stateless<contrib_fused::SimplifiedLayerNormFactory>},
      {"SkipSimplifiedLayerNormalization", kMs, 1, stateless<skip_simplified_layernorm::SkipSimplifiedLayerNormFactory>},
      {"MoE", kMs, 1, stateless<moe::MoEFactory>},
      {"QMoE", kMs, 1, qmoe_with_host_cache},
      {"Gelu", kOnnx, 20, stateless<gelu::StdGeluFactory>},
      {"RMSNormalization", kOnnx, 23, stateless<rmsnorm::RmsNormFactory>},
      {"LpNormalization", kOnnx, 1, stateless<lp_normalization::LpNormalizationFactory>},
      {"RotaryEmbedding", kOnnx, 23, stateless<rotary_embedding::RotaryEmbeddingFactory>},
      {"RotaryEmbedding", kMs, 1, stateless<rotary_embedding::RotaryEmbeddingContribFactory>},
      {"Swish", kOnnx, 24, stateless<activations::SwishFactory>},
      {"Sub", kOnnx, 1, stateless<elementwise::SubFactory>},
      {"Mul", kOnnx, 1, stateless<elementwise::MulFactory>},
      {"Div", kOnnx, 1, stateless<elementwise::DivFactory>},
      {"Mod", kOnnx, 10, stateless<elementwise::ModFactory>},
      {"Pow", kOnnx, 1, stateless<elementwise::PowFactory>},
      {"IsInf", kOnnx, 10, stateless<is_inf::IsInfFactory>},
      {"IsNaN", kOnnx, 9, stateless<is_nan::IsNaNFactory>},
      {"EyeLike", kOnnx, 9, stateless<eye_like::EyeLikeFactory>},
      {"Min", kOnnx, 1, stateless<elementwise::MinFactory>},
      {"Max", kOnnx, 1, stateless<elementwise::MaxFactory>},
      {"Sum", kOnnx, 1, stateless<elementwise::SumFactory>},
      {"Mean", kOnnx, 1, stateless<elementwise::MeanFactory>},
      {"Sqrt", kOnnx, 1, stateless<elementwise::SqrtFactory>},
      {"Erf", kOnnx, 1, stateless<elementwise::ErfFactory>},
      {"Tanh", kOnnx, 1, stateless<elementwise::TanhFactory>},
      {"Cast", kOnnx, 1, stateless<cast::CastFactory>},
      {"CastLike", kOnnx, 15, stateless<cast::CastLikeFactory>},
      {"Identity", kOnnx, 1, stateless<identity::IdentityFactory>},
      {"ReduceMean", kOnnx, 1, stateless<reduce::ReduceMeanFactory>},
      {"Softmax", kOnnx, 1, stateless<softmax::SoftmaxLegacyFactory>},
      {"Softmax", kOnnx, 13, stateless<softmax::SoftmaxFactory>},
      {"LogSoftmax", kOnnx, 1, stateless<log_softmax::LogSoftmaxLegacyFactory>},
      {"LogSoftmax", kOnnx, 13, stateless<log_softmax::LogSoftmaxFactory>},
      {"Shape", kOnnx, 1, stateless<shape::ShapeFactory>},
      {"Unsqueeze", kOnnx, 1, stateless<unsqueeze::UnsqueezeFactory>},
      {"Expand", kOnnx, 1, stateless<expand::ExpandFactory>},
      {"Slice", kOnnx, 1, stateless<slice::SliceFactory>},
      {"Split", kOnnx, 1, stateless<split::SplitFactory>},
      {"Split", kOnnx, 18, stateless<split::SplitFactory>},
      {"Unique", kOnnx, 11, stateless<unique::UniqueFactory>},
      {"Dropout", kOnnx, 13, stateless<dropout::DropoutFactory>},
      {"Dropout", kOnnx, 22, stateless<dropout::DropoutFactory>},
      {"Pad", kOnnx, 1, stateless<pad::PadFactory>},
      {"ConstantOfShape", kOnnx, 1, stateless<constant_of_shape::ConstantOfShapeFactory>},
      {"Constant", kOnnx, 1, stateless<constant::ConstantFactory>},
      {"Gemm", kOnnx, 1, stateless<gemm::GemmFactory>},
      {"QuantizeLinear", kOnnx, 10, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 10, stateless<quantization::DequantizeLinearFactory>},
      {"QuantizeLinear", kOnnx, 13, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 13, stateless<quantization::DequantizeLinearFactory>},
      {"QuantizeLinear", kOnnx, 19, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 19, stateless<quantization::DequantizeLinearFactory>},
      {"QuantizeLinear", kOnnx, 21, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 21, stateless<quantization::DequantizeLinearFactory>},
      {"QuantizeLinear", kOnnx, 23, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 23, stateless<quantization::DequantizeLinearFactory>},
      {"QuantizeLinear", kOnnx, 25, stateless<quantization::QuantizeLinearFactory>},
      {"DequantizeLinear", kOnnx, 25, stateless<quantization::DequantizeLinearFactory>},
      {"DynamicQuantizeLinear", kOnnx, 11, stateless<quantization::DynamicQuantizeLinearFactory>},
      {"QLinearMatMul", kOnnx, 10, stateless<qlinear_matmul::QLinearMatMulFactory>},
      {"Abs", kOnnx, 1, stateless<unary_math::AbsFactory>},
      {"Neg", kOnnx, 1, stateless<unary_math::NegFactory>},
      {"Reciprocal", kOnnx, 1, stateless<unary_math::ReciprocalFactory>},
      {"Exp", kOnnx, 1, stateless<unary_math::ExpFactory>},
      {"Log", kOnnx, 1, stateless<unary_math::LogFactory>},
      {"Sign", kOnnx, 1, stateless<unary_math::SignFactory>},
      {"Floor", kOnnx, 1, stateless<unary_math::FloorFactory>},
      {"Ceil", kOnnx, 1, stateless<unary_math::CeilFactory>},
      {"Round", kOnnx, 1, stateless<unary_math::RoundFactory>},
      {"Sin", kOnnx, 1, stateless<unary_math::SinFactory>},
      {"Cos", kOnnx, 1, stateless<unary_math::CosFactory>},
      {"Sigmoid", kOnnx, 1, stateless<unary_math::SigmoidFactory>},
      {"Softplus", kOnnx, 1, stateless<unary_math::SoftplusFactory>},
      {"Softsign", kOnnx, 1, stateless<unary_math::SoftsignFactory>},
      {"Acos", kOnnx, 1, stateless<unary_math::AcosFactory>},
      {"Acosh", kOnnx, 1, stateless<unary_math::AcoshFactory>},
      {"Asin", kOnnx, 1, stateless<unary_math::AsinFactory>},
      {"Asinh", kOnnx, 1, stateless<unary_math::AsinhFactory>},
      {"Atan", kOnnx, 1, stateless<unary_math::AtanFactory>},
      {"Atanh", kOnnx, 1, stateless<unary_math::AtanhFactory>},
      {"Cosh", kOnnx, 1, stateless<unary_math::CoshFactory>},
      {"Sinh", kOnnx, 1, stateless<unary_math::SinhFactory>},
      {"Tan", kOnnx, 1, stateless<unary_math::TanFactory>},
      {"Elu", kOnnx, 1, stateless<activations::EluFactory>},
      {"Celu", kOnnx, 12, stateless<activations::CeluFactory>},
      {"Mish", kOnnx, 18, stateless<activations::MishFactory>},
      {"LeakyRelu", kOnnx, 1, stateless<activations::LeakyReluFactory>},
      {"HardSigmoid", kOnnx, 1, stateless<activations::HardSigmoidFactory>},
      {"Selu", kOnnx, 6, stateless<activations::SeluFactory>},
      {"ThresholdedRelu", kOnnx, 10, stateless<activations::ThresholdedReluFactory>},
      {"And", kOnnx, 7, stateless<logical::AndFactory>},
      {"Or", kOnnx, 7, stateless<logical::OrFactory>},
      {"Xor", kOnnx, 7, stateless<logical::XorFactory>},
      {"Not", kOnnx, 1, stateless<logical::NotFactory>},
      {"Equal", kOnnx, 1, stateless<logical::EqualFactory>},
      {"Greater", kOnnx, 1, stateless<logical::GreaterFactory>},
      {"GreaterOrEqual", kOnnx, 1, stateless<logical::GreaterOrEqualFactory>},
      {"Less", kOnnx, 1, stateless<logical::LessFactory>},
      {"LessOrEqual", kOnnx, 1, stateless<logical::LessOrEqualFactory>},
      {"Where", kOnnx, 1, stateless<where_op::WhereFactory>},
      {"ReduceSum", kOnnx, 1, stateless<reduce_ops::ReduceSumFactory>},
      {"ReduceMax", kOnnx, 1, stateless<reduce_ops::ReduceMaxFactory>},
      {"ReduceMin", kOnnx, 1, stateless<reduce_ops::ReduceMinFactory>},
      {"ReduceProd", kOnnx, 1, stateless<reduce_ops::ReduceProdFactory>},
      {"ReduceSumSquare", kOnnx, 1, stateless<reduce_ops::ReduceSumSquareFactory>},
      {"ReduceL1", kOnnx, 1, stateless<reduce_ops::ReduceL1Factory>},
      {"ReduceL2", kOnnx, 1, stateless<reduce_ops::ReduceL2Factory>},
      {"ReduceLogSum", kOnnx, 1, stateless<reduce_ops::ReduceLogSumFactory>},
      {"ReduceLogSumExp", kOnnx, 1, stateless<reduce_ops::ReduceLogSumExpFactory>},
      {"ReduceLogSumExp", kOnnx, 18, stateless<reduce_ops::ReduceLogSumExpFactory>},
      {"Concat", kOnnx, 1, stateless<concat::ConcatFactory>},
      {"Flatten", kOnnx, 1, stateless<movement_ops::FlattenFactory>},
      {"Squeeze", kOnnx, 1, stateless<movement_ops::SqueezeFactory>},
      {"Size", kOnnx, 1, stateless<movement_ops::SizeFactory>},
      {"Trilu", kOnnx, 14, stateless<movement_ops::TriluFactory>},
      {"GatherElements", kOnnx, 11, stateless<indexing::GatherElementsFactory>},
      {"GatherND", kOnnx, 11, stateless<indexing::GatherNDFactory>},
      {"ScatterElements", kOnnx, 11, stateless<indexing::ScatterElementsFactory>},
      {"ScatterElements", kOnnx, 16, stateless<indexing::ScatterElementsFactory>},
      {"ScatterND", kOnnx, 11, stateless<indexing::ScatterNDFactory>},
      {"ScatterND", kOnnx, 16, stateless<indexing::ScatterNDFactory>},
      {"ScatterND", kOnnx, 18, stateless<indexing::ScatterNDFactory>},
      {"OneHot", kOnnx, 9, stateless<indexing::OneHotFactory>},
      {"TensorScatter", kOnnx, 24, stateless<tensor_scatter::TensorScatterFactory>},
      {"OneHot", kOnnx, 11, stateless<onehot::OneHotFactory>},
      {"BitShift", kOnnx, 11, stateless<bitshift::BitShiftFactory>},
      {"Compress", kOnnx, 11, stateless<compress::CompressFactory>},
      {"Tile", kOnnx, 6, stateless<sequence::TileFactory>},
      {"Range", kOnnx, 11, stateless<sequence::RangeFactory>},
      {"CumSum", kOnnx, 14, stateless<sequence::CumSumFactory>},
      {"CumProd", kOnnx, 26, stateless<sequence::CumProdFactory>},
      {"HannWindow", kOnnx, 17, stateless<window::HannWindowFactory>},
      {"HammingWindow", kOnnx, 17, stateless<window::HammingWindowFactory>},
      {"BlackmanWindow", kOnnx, 17, stateless<window::BlackmanWindowFactory>},
      {"DFT", kOnnx, 17, stateless<dft::DftFactory>},
      {"STFT", kOnnx, 17, stateless<stft::StftFactory>},
      {"BitwiseAnd", kOnnx, 18, stateless<bitwise::BitwiseAndFactory>},
      {"BitwiseOr", kOnnx, 18, stateless<bitwise::BitwiseOrFactory>},
      {"BitwiseXor", kOnnx, 18, stateless<bitwise::BitwiseXorFactory>},
      {"BitwiseNot", kOnnx, 18, stateless<bitwise::BitwiseNotFactory>},
      {"Clip", kOnnx, 1, stateless<selection::ClipFactory>},
      {"ArgMax", kOnnx, 1, stateless<selection::ArgMaxFactory>},
      {"ArgMin", kOnnx, 1, stateless<selection::ArgMinFactory>},
      {"TopK", kOnnx, 10, stateless<selection::TopKFactory>},
      {"NonMaxSuppression", kOnnx, 10, stateless<selection::NonMaxSuppressionFactory>},
      {"NonZero", kOnnx, 9, stateless<selection::NonZeroFactory>},
      {"Hardmax", kOnnx, 13, stateless<hardmax::HardmaxFactory>},
  };
  // The vector converts to a span that does not own the rows, which is valid after the return only
  // because the vector is static; an ordinary local would leave the span dangling. The language
  // runs the static initialization once, even when several threads make the first call together,
  // and the vector is const from then on, so no lock is needed to read it. The rows' string views
  // point to literals and likewise stay valid for the whole run.
  return rows;
}

// Gives code outside this file access to the fill function, which has internal linkage. Nothing is
// cached: two calls walk the rows twice and give two registries with separate factories, so a
// caller that needs the table repeatedly should keep the one it got.
tarnel_ep_api::OpRegistry build_cpu_registry() { return build_cpu_registry_recorded_inner(); }

// The descriptors describe exactly the registry returned beside them, since they are computed from
// that object and not from a second build. A new row therefore needs no change here. Callers that
// want the table alone can use build_cpu_registry, which skips the descriptor work.
std::pair<tarnel_ep_api::OpRegistry, std::vector<CpuOpDescriptor>> build_cpu_registry_with_descriptors() {
  // Calls the same fill function as build_cpu_registry, so asking for descriptors cannot change
  // which operators are registered.
  tarnel_ep_api::OpRegistry registry = build_cpu_registry_recorded_inner();
  // Has to run while the registry still holds its registrations; placed after the move below, it
  // would read a moved-from object.
  std::vector<CpuOpDescriptor> descriptors = descriptors_from_registry(registry);
  // Named variables inside a braced list are lvalues, so the implicit move of a plain return of a
  // local does not apply to them. The explicit moves hand both objects to the pair without
  // copying; neither local may be read after this point.
  return {std::move(registry), std::move(descriptors)};
}

}  // namespace tarnel_ep_cpu::kernels
