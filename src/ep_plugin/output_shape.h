// Output-shape strategies of compiled nodes.
//
// The host wants every output tensor allocated before a kernel runs, so each
// node gets, once, a ShapeInference chosen from its operator, attributes and
// static input extents. On every compute call the strategy is evaluated on
// the actual input views (and, for a few strategies, on the values of small
// integer inputs). Evaluation keeps nothing between calls: it is a pure
// function of the strategy and the views, safe to run from many threads (the
// compute path keeps each node's last shapes, output_shape_memo.h).
//
// A failure is the rule's reason; the compute path puts its context in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ep_api/output_shape_family.h"
#include "ep_api/tensor.h"
#include "ep_plugin/dim_vec.h"
#include "ep_plugin/error.h"
#include "ir/box.h"
#include "ir/node.h"

namespace tarnel_ep_plugin {

template <class T>
using ShapeResult = PluginResult<T>;

using tarnel_ep_api::OutputShapeFamily;

// The static extents of one input slot as the graph knows them: a known
// extent or an open one. An absent input has an empty list.
using StaticShape = std::vector<std::optional<uint64_t>>;

// One spatial axis of a convolution, fixed at compile time.
struct ConvSpatialAxis {
  uint64_t kernel = 0;
  uint64_t pad_begin = 0;
  uint64_t pad_end = 0;
  uint64_t stride = 0;
  uint64_t dilation = 0;
  bool operator==(const ConvSpatialAxis&) const = default;
};

class ShapeInference {
 public:
  // The kernel sizes its outputs itself; evaluation does not apply.
  struct KernelSized {
    bool operator==(const KernelSized&) const = default;
  };
  // Ask the shared shape-inference registry, then the fallback rule.
  struct SharedNative {
    tarnel_ir::Box<tarnel_ir::Node> node;
    tarnel_ir::Box<ShapeInference> fallback;
  };
  struct ElementwiseBroadcast {
    bool operator==(const ElementwiseBroadcast&) const = default;
  };
  struct SameAsInput {
    uint64_t input = 0;
    bool operator==(const SameAsInput&) const = default;
  };
  struct SameAsInputMultiOutput {
    uint64_t input = 0;
    uint64_t outputs = 0;
    bool operator==(const SameAsInputMultiOutput&) const = default;
  };
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct MatMulNBits {
    uint64_t n = 0;
    bool operator==(const MatMulNBits&) const = default;
  };
  struct DsaIndexSelect {
    uint64_t top_k = 0;
    bool operator==(const DsaIndexSelect&) const = default;
  };
  struct QLinearMatMul {
    bool operator==(const QLinearMatMul&) const = default;
  };
  struct Gemm {
    bool trans_a = false;
    bool trans_b = false;
    bool operator==(const Gemm&) const = default;
  };
  struct Concat {
    int64_t axis = 0;
    bool operator==(const Concat&) const = default;
  };
  struct Transpose {
    std::optional<std::vector<int64_t>> perm;
    bool operator==(const Transpose&) const = default;
  };
  struct Gather {
    int64_t axis = 0;
    bool operator==(const Gather&) const = default;
  };
  struct GatherND {
    int64_t batch_dims = 0;
    bool operator==(const GatherND&) const = default;
  };
  // The kernel unpacks 8 / bits values from each byte of the last data axis,
  // so the output extent depends on the node's "bits" attribute.
  struct GatherBlockQuantized {
    int64_t bits = 4;
    bool operator==(const GatherBlockQuantized&) const = default;
  };
  struct Shape {
    std::optional<int64_t> end;
    int64_t start = 0;
    bool operator==(const Shape&) const = default;
  };
  struct SqueezeAxes {
    std::vector<int64_t> axes;
    bool operator==(const SqueezeAxes&) const = default;
  };
  struct SqueezeAllOnes {
    bool operator==(const SqueezeAllOnes&) const = default;
  };
  struct SqueezeFromInput {
    bool operator==(const SqueezeFromInput&) const = default;
  };
  struct Unsqueeze {
    std::vector<int64_t> axes;
    bool operator==(const Unsqueeze&) const = default;
  };
  struct Reshape {
    bool allowzero = false;
    bool operator==(const Reshape&) const = default;
  };
  struct Slice {
    bool operator==(const Slice&) const = default;
  };
  // Sizes along the axis come from the `split` input when it is wired, else
  // from the attribute, else the axis is cut into `num_outputs` (or one per
  // output) chunks of the rounded-up even size, the last taking the rest.
  struct Split {
    int64_t axis = 0;
    std::optional<std::vector<int64_t>> sizes;
    std::optional<int64_t> num_outputs;
    uint64_t outputs = 0;
    bool operator==(const Split&) const = default;
  };
  struct Reduction {
    std::optional<std::vector<int64_t>> axes;
    bool keepdims = true;
    bool noop_with_empty_axes = false;
    bool operator==(const Reduction&) const = default;
  };
  struct ReductionFromInput {
    bool keepdims = true;
    bool noop_with_empty_axes = false;
    bool operator==(const ReductionFromInput&) const = default;
  };
  struct Conv {
    std::vector<ConvSpatialAxis> axes;
    uint64_t out_channels = 0;
    bool operator==(const Conv&) const = default;
  };
  struct MultiHeadAttention {
    int64_t num_heads = 0;
    uint64_t outputs = 0;
    bool operator==(const MultiHeadAttention&) const = default;
  };
  struct GroupQueryAttention {
    int64_t num_heads = 0;
    int64_t kv_num_heads = 0;
    bool operator==(const GroupQueryAttention&) const = default;
  };
  struct RotaryEmbedding {
    bool operator==(const RotaryEmbedding&) const = default;
  };
  struct ContribAttention {
    std::optional<uint64_t> v_hidden;
    uint64_t num_heads = 0;
    uint64_t outputs = 0;
    bool operator==(const ContribAttention&) const = default;
  };
  struct PackedMultiHeadAttention {
    bool operator==(const PackedMultiHeadAttention&) const = default;
  };
  struct Attention {
    uint64_t q_num_heads = 0;
    uint64_t kv_num_heads = 0;  // 0: not given
    uint64_t outputs = 0;
    bool operator==(const Attention&) const = default;
  };
  struct LayerNorm {
    std::vector<uint64_t> full_shape_outputs;
    int64_t axis = -1;
    uint64_t outputs = 0;
    bool operator==(const LayerNorm&) const = default;
  };
  struct CausalConvWithState {
    bool operator==(const CausalConvWithState&) const = default;
  };
  struct ConstantOfShape {
    bool operator==(const ConstantOfShape&) const = default;
  };
  struct Expand {
    bool operator==(const Expand&) const = default;
  };
  struct Tile {
    bool operator==(const Tile&) const = default;
  };
  struct Window {
    bool operator==(const Window&) const = default;
  };
  struct Dft {
    bool onesided = false;
    std::optional<int64_t> axis;
    int64_t default_axis = 1;
    bool operator==(const Dft&) const = default;
  };
  struct Compress {
    std::optional<int64_t> axis;
    bool operator==(const Compress&) const = default;
  };
  struct Unsupported {
    std::string op_type;
    std::string domain;
    std::optional<std::string_view> reason;  // always a static text
    bool operator==(const Unsupported&) const = default;
  };

  using Variant =
      std::variant<KernelSized, SharedNative, ElementwiseBroadcast, SameAsInput, SameAsInputMultiOutput, MatMul,
                   MatMulNBits, DsaIndexSelect, QLinearMatMul, Gemm, Concat, Transpose, Gather, GatherND,
                   GatherBlockQuantized, Shape, SqueezeAxes, SqueezeAllOnes, SqueezeFromInput, Unsqueeze, Reshape,
                   Slice, Split, Reduction, ReductionFromInput, Conv, MultiHeadAttention, GroupQueryAttention,
                   RotaryEmbedding, ContribAttention, PackedMultiHeadAttention, Attention, LayerNorm,
                   CausalConvWithState, ConstantOfShape, Expand, Tile, Window, Dft, Compress, Unsupported>;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ShapeInference> && std::is_constructible_v<Variant, T &&>)
  ShapeInference(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  ShapeInference(const ShapeInference&);
  ShapeInference(ShapeInference&&) noexcept;
  ShapeInference& operator=(const ShapeInference&);
  ShapeInference& operator=(ShapeInference&&) noexcept;
  ~ShapeInference();

  // The strategy of a node: `static_inputs` has one entry per input slot,
  // `output_count` is the node's number of output slots and `family` what the
  // node's registration says of its outputs. Never fails; what cannot be
  // shaped becomes Unsupported, with a reason where one is known.
  static ShapeInference for_node(const tarnel_ir::Node& node, std::span<const StaticShape> static_inputs,
                                 size_t output_count, OutputShapeFamily family = OutputShapeFamily::OwnRule);

  const Variant& variant() const { return v_; }
  size_t index() const { return v_.index(); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

 private:
  Variant v_;
};

// Conv geometry from the attributes and static shapes: the spatial axes and
// the output channel count, or nothing when they are not determined.
std::optional<std::pair<std::vector<ConvSpatialAxis>, uint64_t>> build_conv(
    const tarnel_ir::Node& node, std::span<const StaticShape> static_inputs);

// The strategy of the private DsaIndexSelect operator, or the reason it
// cannot be shaped.
std::expected<ShapeInference, std::string_view> build_dsa_index_select(const tarnel_ir::Node& node,
                                                                       std::span<const StaticShape> static_inputs,
                                                                       size_t output_count);

// Whether evaluating the strategy reads input values (not just extents).
// KernelSized and Unsupported answer false: they are never evaluated.
bool shape_inference_reads_runtime_values(const ShapeInference& strategy, const tarnel_ir::Node& node);

// Output shapes of the strategy for the given input views (one per input slot
// in slot order; an absent input is a view without dims, null data and type
// Undefined). Gives one shape per modelled output.
ShapeResult<std::vector<DimVec>> infer_shapes(const ShapeInference& strategy,
                                              std::span<const tarnel_ep_api::TensorView> inputs);

// As infer_shapes, into `out`: on success `out` holds exactly the output
// shapes (its storage reused); on failure it is left unchanged.
ShapeResult<void> infer_shapes_into(const ShapeInference& strategy,
                                    std::span<const tarnel_ep_api::TensorView> inputs, std::vector<DimVec>& out);

}  // namespace tarnel_ep_plugin
