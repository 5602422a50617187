// The input contract of BlockQuantizedMoE ("pkg.vorq"), checked on the static
// shapes and element types the host graph gives at claim time, and the
// routines execution checks concrete views with.
//
// Inputs: 0 input f32 [rows, H] or [B, S, H]; 1 router_logits f32 [rows, E];
// 2 fc1_experts_weights u8 [E, fc1_out, H / V1, B1]; 3 fc1_experts_bias f32
// [E, fc1_out]; 4 fc2_experts_weights u8 [E, H, inter / V2, B2]; 5
// fc2_experts_bias f32 [E, H]; 6 fc3_experts_weights u8 [E, inter, H / V3,
// B3]; 7 fc3_experts_bias f32 [E, inter]; 8 router_weights f32 [rows, E].
// A comparison is made only where both sides are statically known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"
#include "ep_cpu/kernels/block_quant/block_format.h"
#include "ep_cpu/kernels/moe/block_quantized_moe_expand.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {

using tarnel_ir::DataType;
using tarnel_ir::Dim;
using ClaimShapes = std::span<const std::vector<Dim>>;

inline constexpr size_t kInputCount = 9;
inline constexpr std::string_view kInputNames[kInputCount] = {"input",
                                                              "router_logits",
                                                              "fc1_experts_weights",
                                                              "fc1_experts_bias",
                                                              "fc2_experts_weights",
                                                              "fc2_experts_bias",
                                                              "fc3_experts_weights",
                                                              "fc3_experts_bias",
                                                              "router_weights"};
inline constexpr DataType kInputTypes[kInputCount] = {DataType::Float32, DataType::Float32, DataType::Uint8,
                                                      DataType::Float32, DataType::Uint8,   DataType::Float32,
                                                      DataType::Uint8,   DataType::Float32, DataType::Float32};

// What the shape checks need of the MoE attributes.
struct ShapeAttributes {
  int64_t k = 1;
  int64_t swiglu_fusion = 0;
  bool silu = false;    // activation "silu": fc3 optional (gated SiLU)
  bool swiglu = false;  // activation "swiglu"
};

struct ProjectionFormats {
  BlockFormat fc1, fc2;
  std::optional<BlockFormat> fc3;
};

// The claim-time checks; a message is wrapped by `error` by the caller.
std::optional<std::string> validate_claim_metadata(const tarnel_ir::Node& node, ClaimShapes shapes,
                                                   std::span<const DataType> dtypes, const ShapeAttributes& attrs,
                                                   const ProjectionFormats& formats);
std::optional<std::string> validate_partial_claim_shapes(const tarnel_ir::Node& node, ClaimShapes shapes,
                                                         const ShapeAttributes& attrs,
                                                         const ProjectionFormats& formats);

std::optional<std::string> check_static_axis(ClaimShapes shapes, size_t input, size_t axis,
                                             std::optional<uint64_t> expected, std::string_view label);
std::optional<std::string> require_same_static_axis(ClaimShapes shapes, size_t input, std::string_view label);
std::optional<std::string> check_static_packed_shape(ClaimShapes shapes, size_t input, std::optional<uint64_t> experts,
                                                     std::optional<uint64_t> output_width,
                                                     std::optional<uint64_t> input_width, BlockFormat format);
std::optional<std::string> check_static_optional_shape(const tarnel_ir::Node& node, ClaimShapes shapes, size_t input,
                                                       std::optional<uint64_t> first, std::optional<uint64_t> second);

// "missing required string attribute '{}'", "attribute '{}' must be a UTF-8
// string", or the format parser's error.
Result<BlockFormat> parse_format_attr(const tarnel_ir::Node& node, std::string_view name);

// Execution-time checks of concrete views.
Result<void> require_exact_rank(size_t input, std::span<const uint64_t> dims, size_t rank);
Result<void> require_dtype(size_t input, const TensorView& view, DataType dtype);
Result<void> validate_bias(std::span<const TensorView> views, size_t input, uint64_t first, uint64_t second);
Result<std::optional<std::vector<float>>> optional_dense(std::span<const TensorView> views, size_t input);
Result<uint64_t> checked_product(std::span<const uint64_t> values, std::string_view label);

}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
