// Shape rules of the contributed ("com.microsoft") and private ("pkg.vorq")
// operators this provider runs itself: compressed sparse attention and its
// KV-cache companions, variable-length and linear attention, causal
// convolution with state, block-quantized gather and the mixture-of-experts
// family; plus the rule that copies input 0's type, which also serves
// Binarizer and Imputer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "shape_inference/context.h"

namespace tarnel_shape_inference {
class InferenceRegistry;
}

namespace tarnel_shape_inference::handlers::custom_ops {

// Adds the family's 15 rows.
void register_handlers(InferenceRegistry& registry);

ShapeResult<void> compressed_sparse_attention(InferenceContext& ctx);
ShapeResult<void> index_share(InferenceContext& ctx);
ShapeResult<void> sparse_kv_gather(InferenceContext& ctx);
ShapeResult<void> varlen_attention(InferenceContext& ctx);
ShapeResult<void> linear_attention(InferenceContext& ctx);
ShapeResult<void> causal_conv_with_state(InferenceContext& ctx);
ShapeResult<void> gather_block_quantized(InferenceContext& ctx);
// Output 0 takes input 0's type (when known); never fails.
ShapeResult<void> output_takes_input_0_type(InferenceContext& ctx);
// The same for a node that must have exactly one output.
ShapeResult<void> single_output_takes_input_0_type(InferenceContext& ctx);

// The two rules under the names the rest of the system knows them by, each
// after one operator it serves: the single-output rule serves MoE, QMoE,
// BlockQuantizedMoE and KvCacheCapacityAppend, the plain one RotaryEmbedding
// (com.microsoft), Binarizer and Imputer. The same functions, not copies.
inline constexpr ShapeResult<void> (*kv_cache_capacity_append)(InferenceContext&) = single_output_takes_input_0_type;
inline constexpr ShapeResult<void> (*rotary_embedding)(InferenceContext&) = output_takes_input_0_type;

// The element type and row width (elements per cached position) of a
// compressed KV-cache record format.
ShapeResult<std::pair<DataType, int64_t>> stored_width(std::string_view op, std::string_view format, int64_t head_dim,
                                                       int64_t rope_dim);
// Width of an FP4 row of `w` logical values: 16 bytes and one scale byte per 32.
ShapeResult<int64_t> fp4_width(std::string_view op, int64_t w);

}  // namespace tarnel_shape_inference::handlers::custom_ops
