// Choosing a node's output-shape strategy from its operator, attributes and
// static input extents.
#include <algorithm>
#include <cmath>

#include "ep_plugin/output_shape.h"
#include "ep_plugin/shared_shapes.h"

namespace tarnel_ep_plugin {

using tarnel_ir::Node;
using SI = ShapeInference;

ShapeInference::ShapeInference(const ShapeInference&) = default;
ShapeInference::ShapeInference(ShapeInference&&) noexcept = default;
ShapeInference& ShapeInference::operator=(const ShapeInference&) = default;
ShapeInference& ShapeInference::operator=(ShapeInference&&) noexcept = default;
ShapeInference::~ShapeInference() = default;

namespace {

// Attributes count only with the expected kind; any other kind is absent.
using tarnel_ir::attrs::float_attr;
using tarnel_ir::attrs::int_attr;

// Returns a borrowed pointer, null when the attribute is absent or not an integer list, so it must
// not be used after the node's attributes change.
const std::vector<int64_t>* ints_attr(const Node& node, std::string_view name) {
  const auto* a = node.attr(name);
  return a ? a->as_ints() : nullptr;
}

// Copies the list, so a strategy that stores it does not depend on the node staying alive. An
// empty list stays distinct from an absent one.
std::optional<std::vector<int64_t>> opt_ints_attr(const Node& node, std::string_view name) {
  const auto* v = ints_attr(node, name);
  return v ? std::optional<std::vector<int64_t>>(*v) : std::nullopt;
}

// An absent attribute reads as false, and any nonzero integer as true.
bool bool_attr(const Node& node, std::string_view name) { return int_attr(node, name).value_or(0) != 0; }

// An unknown version counts as 0, older than every real opset. Version tests then choose the older
// form, such as reduction axes taken from the attribute.
uint64_t own_opset(const Node& node) { return node.opset_version.value_or(0); }

// An optional input can be left out by a short input list or by an empty slot, and both count as
// absent.
bool input_present(const Node& node, size_t slot) { return slot < node.inputs.size() && node.inputs[slot]; }

bool is_onnx_domain(const Node& node) { return node.domain.empty() || node.domain == "ai.onnx"; }

template <size_t N>
bool one_of(std::string_view op, const std::string_view (&names)[N]) {
  return std::ranges::find(names, op) != std::end(names);
}

// Each reason given to this helper is a string literal, either directly or through the error of
// build_dsa_index_select, so the view cannot dangle. Keep it so when adding reasons.
SI unsupported(const Node& node, std::optional<std::string_view> reason = std::nullopt) {
  return SI::Unsupported{node.op_type, node.domain, reason};
}

// The opset from which a reduction takes its axes from input 1.
std::optional<uint64_t> reduction_axes_input_since(std::string_view op) {
  constexpr std::string_view kFrom18[] = {"ReduceL1",  "ReduceL2",  "ReduceLogSum", "ReduceLogSumExp", "ReduceMax",
                                          "ReduceMean", "ReduceMin", "ReduceProd",   "ReduceSumSquare"};
  // ReduceSum made this change at opset 13, earlier than the others. An empty result also tells
  // for_node that the operator is not a reduction handled here.
  if (op == "ReduceSum") return 13;
  if (one_of(op, kFrom18)) return 18;
  return std::nullopt;
}

SI dft_strategy(const Node& node) {
  // The last value follows the ONNX default axis, which is 1 before opset 20 and -2 from 20 on. A
  // node of unknown version gets 1.
  return SI::Dft{bool_attr(node, "onesided"), int_attr(node, "axis"), own_opset(node) < 20 ? 1 : -2};
}

// The binding's own rules chosen by op type alone (step three of the
// selection).
std::optional<SI> by_op_type(const Node& node, std::span<const StaticShape> static_inputs, size_t output_count) {
  // An empty result means that no rule matched and lets for_node go on to the reductions. An
  // Unsupported strategy is a match like any other and ends the search there.
  const std::string_view op = node.op_type;
  // The mask is shaped like the data too; with one shape only, the host would
  // receive no mask at all.
  if (op == "Dropout") return SI::SameAsInputMultiOutput{0, output_count};
  if (op == "MatMul") return SI::MatMul{};
  if (op == "QLinearMatMul") return SI::QLinearMatMul{};
  if (op == "Gemm") return SI::Gemm{bool_attr(node, "transA"), bool_attr(node, "transB")};
  if (op == "MatMulNBits") {
    // N must be tested before the cast, since a negative value would turn into a huge unsigned
    // extent.
    const auto n = int_attr(node, "N");
    if (n && *n > 0) return SI::MatMulNBits{static_cast<uint64_t>(*n)};
    return unsupported(node, "MatMulNBits without a usable N attribute");
  }
  if (op == "Concat") return SI::Concat{int_attr(node, "axis").value_or(0)};
  if (op == "Gather") return SI::Gather{int_attr(node, "axis").value_or(0)};
  if (op == "GatherND") return SI::GatherND{int_attr(node, "batch_dims").value_or(0)};
  if (op == "GatherBlockQuantized") return SI::GatherBlockQuantized{int_attr(node, "bits").value_or(4)};
  if (op == "Transpose") return SI::Transpose{opt_ints_attr(node, "perm")};
  if (op == "Shape") return SI::Shape{int_attr(node, "end"), int_attr(node, "start").value_or(0)};
  if (op == "Squeeze") {
    // The attribute takes precedence over a wired input. Without it, input 1 counts only above
    // opset 12, and in the remaining cases every axis of extent 1 goes.
    if (const auto* axes = ints_attr(node, "axes")) return SI::SqueezeAxes{*axes};
    if (own_opset(node) > 12 && node.inputs.size() >= 2 && input_present(node, 1)) return SI::SqueezeFromInput{};
    return SI::SqueezeAllOnes{};
  }
  if (op == "Unsqueeze") {
    if (const auto* axes = ints_attr(node, "axes")) return SI::Unsqueeze{*axes};
    return unsupported(node, "Unsqueeze opset-13 takes axes from input[1]");
  }
  if (op == "Reshape") return SI::Reshape{bool_attr(node, "allowzero")};
  if (op == "Slice") return SI::Slice{};
  if (op == "Split")
    return SI::Split{int_attr(node, "axis").value_or(0), opt_ints_attr(node, "split"), int_attr(node, "num_outputs"),
                     output_count};
  if (op == "LayerNormalization" || op == "RMSNormalization" || op == "SimplifiedLayerNormalization") {
    return SI::LayerNorm{{}, int_attr(node, "axis").value_or(-1), output_count};
  }
  if (op == "SkipLayerNormalization" || op == "SkipSimplifiedLayerNormalization") {
    // The fourth output is the residual sum, shaped like the input.
    std::vector<uint64_t> full;
    // Index 3 is listed only if the node has a fourth output; with fewer outputs the list stays
    // empty.
    if (output_count >= 4) full.push_back(3);
    return SI::LayerNorm{std::move(full), -1, output_count};
  }
  if (op == "CausalConvWithState") return SI::CausalConvWithState{};
  // The domain is part of the match, so an operator of the same name in another domain falls
  // through and ends up as unsupported.
  if (op == "DsaIndexSelect" && node.domain == "pkg.vorq") {
    if (own_opset(node) < 1) return unsupported(node, "DsaIndexSelect has no schema at the imported opset");
    // A refusal from the builder becomes the reason of the unsupported strategy, so the message
    // names the condition that failed.
    auto built = build_dsa_index_select(node, static_inputs, output_count);
    if (!built) return unsupported(node, built.error());
    return std::move(*built);
  }
  return std::nullopt;
}

// Families resolved after the reductions (step five of the selection).
std::optional<SI> remaining(const Node& node, std::span<const StaticShape> static_inputs, size_t output_count) {
  const std::string_view op = node.op_type;
  if (op == "DFT") return dft_strategy(node);
  if (op == "Conv" || op == "ConvInteger") {
    // for_node asks the shared native rules first, so Conv and DFT nodes get here only when those
    // rules did not take them.
    auto conv = build_conv(node, static_inputs);
    if (!conv) return unsupported(node, "Conv attributes/input shapes do not determine the output");
    return SI::Conv{std::move(conv->first), conv->second};
  }
  if (op == "Compress") return SI::Compress{int_attr(node, "axis")};
  if (op == "Attention") {
    if (is_onnx_domain(node)) {
      // Negative head counts are raised to 0 before the unsigned cast. A missing kv_num_heads
      // takes the query count, while an explicit 0 stays 0: q_num_heads 8 alone gives 8 and 8.
      const int64_t q = std::max<int64_t>(int_attr(node, "q_num_heads").value_or(0), 0);
      const auto kv_attr = int_attr(node, "kv_num_heads");
      const int64_t kv = kv_attr ? std::max<int64_t>(*kv_attr, 0) : q;
      return SI::Attention{static_cast<uint64_t>(q), static_cast<uint64_t>(kv), output_count};
    }
    if (node.domain == "com.microsoft") {
      const int64_t heads = std::max<int64_t>(int_attr(node, "num_heads").value_or(0), 0);
      std::optional<uint64_t> v_hidden;
      const auto* sizes = ints_attr(node, "qkv_hidden_sizes");
      // The third entry is used only when the list has exactly three positive entries: {64,64,128}
      // gives 128, while {64,64,0} or a two-entry list leaves the value hidden size unset.
      if (sizes && sizes->size() == 3 && std::ranges::all_of(*sizes, [](int64_t s) { return s > 0; })) {
        v_hidden = static_cast<uint64_t>((*sizes)[2]);
      }
      return SI::ContribAttention{v_hidden, static_cast<uint64_t>(heads), output_count};
    }
    return unsupported(node);
  }
  if (op == "HannWindow" || op == "HammingWindow" || op == "BlackmanWindow") return SI::Window{};
  if (op == "RotaryEmbedding") return SI::RotaryEmbedding{};
  if (op == "MultiHeadAttention") return SI::MultiHeadAttention{int_attr(node, "num_heads").value_or(0), output_count};
  if (op == "GroupQueryAttention") {
    // An absent kv_num_heads means as many key/value heads as query heads. The counts stay signed
    // here, with no clamping as for Attention.
    const int64_t heads = int_attr(node, "num_heads").value_or(0);
    return SI::GroupQueryAttention{heads, int_attr(node, "kv_num_heads").value_or(heads)};
  }
  if (op == "PackedMultiHeadAttention") return SI::PackedMultiHeadAttention{};
  return std::nullopt;
}

// Absent values, zero, negatives, infinities and NaN all fail this test.
bool finite_positive(std::optional<float> v) { return v && std::isfinite(*v) && *v > 0.0f; }

}  // namespace

// Tries the sources of a rule in a fixed order, and the first match wins: the registered family,
// the two data-sized operators, the shared native rules, the rules by op type, the reductions,
// then the remaining families. Moving a step changes the strategy of operators known to more than
// one of them, such as Conv and DFT. A node that nothing matches becomes Unsupported rather than
// an error.
ShapeInference ShapeInference::for_node(const Node& node, std::span<const StaticShape> static_inputs,
                                        size_t output_count, OutputShapeFamily family) {
  // A registration's family is the whole rule; no op type of such a family
  // has a rule of the binding's own.
  switch (family) {
    case OutputShapeFamily::Broadcast: return ElementwiseBroadcast{};
    case OutputShapeFamily::SameShape: return SameAsInput{0};
    case OutputShapeFamily::OwnRule: break;
  }
  // How many unique values or selected boxes there are is known only once the kernel has looked at
  // the data, so no rule on extents can size these outputs.
  if (is_onnx_domain(node) && (node.op_type == "Unique" || node.op_type == "NonMaxSuppression")) {
    return KernelSized{};
  }
  if (const auto rule = SharedNativeShapeRule::for_node(node)) {
    using K = SharedNativeShapeRule::Kind;
    // This initial value remains for any kind that the switch does not assign.
    ShapeInference fallback = KernelSized{};
    switch (rule->kind) {
      case K::ConstantOfShape: fallback = ConstantOfShape{}; break;
      case K::DFT: fallback = dft_strategy(node); break;
      case K::Einsum:
        fallback = unsupported(node, "the shared native Einsum rule did not resolve concrete extents");
        break;
      case K::Expand: fallback = Expand{}; break;
      case K::STFT:
        fallback = unsupported(node, "the shared native STFT rule did not resolve concrete extents");
        break;
      case K::Tile: fallback = Tile{}; break;
      case K::Conv:
        fallback = unsupported(node, "Conv attributes/input shapes do not determine the output");
        break;
      case K::MaxPool:
      case K::AveragePool:
      case K::LpPool:
      case K::GlobalAveragePool:
      case K::GlobalMaxPool:
      case K::GlobalLpPool:
        fallback = unsupported(node, "the shared native pooling rule did not resolve concrete extents");
        break;
      case K::Flatten:
        fallback = unsupported(node, "the shared native Flatten rule did not resolve concrete extents");
        break;
      case K::Resize:
        fallback = unsupported(node, "the shared native Resize rule did not resolve concrete extents");
        break;
      case K::ConvTranspose:
        fallback = unsupported(node, "the shared native ConvTranspose rule did not resolve concrete extents");
        break;
    }
    // The strategy carries both the node, from which the rule can be looked up again, and the
    // fallback. The fallback is itself a ShapeInference and so has to sit behind a box, as a type
    // cannot contain itself by value.
    return SharedNative{tarnel_ir::Box<Node>(node), tarnel_ir::Box<ShapeInference>(std::move(fallback))};
  }
  if (auto s = by_op_type(node, static_inputs, output_count)) return std::move(*s);
  if (const auto since = reduction_axes_input_since(node.op_type)) {
    // An empty optional compares unequal to 0, so a missing keepdims means true, the ONNX default.
    // The flag below goes through bool_attr and defaults to false instead.
    const bool keepdims = int_attr(node, "keepdims") != 0;
    const bool noop = bool_attr(node, "noop_with_empty_axes");
    // ReduceMax at opset 17 takes its axes from the attribute and at 18 from input 1; ReduceSum
    // already does the latter at 13.
    if (own_opset(node) >= *since) return ReductionFromInput{keepdims, noop};
    return Reduction{opt_ints_attr(node, "axes"), keepdims, noop};
  }
  if (auto s = remaining(node, static_inputs, output_count)) return std::move(*s);
  return unsupported(node);
}

// Gathers kernel, padding, stride and dilation for each spatial axis, plus the output channel
// count, from attributes and static extents. An empty result means that these do not settle the
// output shape, which the caller reports as unsupported.
std::optional<std::pair<std::vector<ConvSpatialAxis>, uint64_t>> build_conv(
    const Node& node, std::span<const StaticShape> static_inputs) {
  if (const auto* pad = node.attr("auto_pad")) {
    const std::string* text = pad->as_bytes();
    // Any other textual mode, such as SAME_UPPER, is refused because the padding would then not be
    // the one given in pads.
    if (text && *text != "NOTSET") return std::nullopt;
  }
  // The input needs a batch, a channel and at least one spatial axis. Only its rank is used, so
  // its extents may still be open.
  if (static_inputs.empty() || static_inputs[0].size() <= 2) return std::nullopt;
  const size_t spatial = static_inputs[0].size() - 2;
  if (static_inputs.size() < 2) return std::nullopt;
  const StaticShape& w = static_inputs[1];
  if (w.empty() || !w[0]) return std::nullopt;
  // ONNX puts the output channels first in the weight shape, so this extent must be known.
  const uint64_t out_channels = *w[0];

  auto as_unsigned = [](const std::vector<int64_t>& v) { return std::vector<uint64_t>(v.begin(), v.end()); };
  std::vector<uint64_t> kernel;
  if (const auto* ks = ints_attr(node, "kernel_shape")) {
    kernel = as_unsigned(*ks);
  } else {
    // Without kernel_shape the kernel is read from the weight extents after the first two: weights
    // {16,3,5,7} give kernel {5,7}. A single open extent there makes the result empty.
    if (w.size() != spatial + 2) return std::nullopt;
    for (size_t i = 2; i < w.size(); ++i) {
      if (!w[i]) return std::nullopt;
      kernel.push_back(*w[i]);
    }
  }
  const auto* s = ints_attr(node, "strides");
  const auto* d = ints_attr(node, "dilations");
  const auto* p = ints_attr(node, "pads");
  const std::vector<uint64_t> strides = s ? as_unsigned(*s) : std::vector<uint64_t>(spatial, 1);
  const std::vector<uint64_t> dilations = d ? as_unsigned(*d) : std::vector<uint64_t>(spatial, 1);
  const std::vector<uint64_t> pads = p ? as_unsigned(*p) : std::vector<uint64_t>(2 * spatial, 0);
  // The loop below indexes all four lists by spatial axis, so a list of the wrong length has to be
  // refused first.
  if (kernel.size() != spatial || strides.size() != spatial || dilations.size() != spatial ||
      pads.size() != 2 * spatial) {
    return std::nullopt;
  }
  std::vector<ConvSpatialAxis> axes(spatial);
  for (size_t i = 0; i < spatial; ++i) {
    // The pads list holds all the begins and then all the ends: for two spatial axes, {1,2,3,4}
    // gives axis 0 the pair 1 and 3, and axis 1 the pair 2 and 4.
    axes[i] = ConvSpatialAxis{kernel[i], pads[i], pads[i + spatial], strides[i], dilations[i]};
  }
  return std::pair{std::move(axes), out_channels};
}

// Checks the whole node before giving out a strategy and returns the first failed condition as a
// literal text. Counts are tested before ranks, and ranks before extents, because each later step
// indexes what the earlier one established.
std::expected<ShapeInference, std::string_view> build_dsa_index_select(const Node& node,
                                                                       std::span<const StaticShape> static_inputs,
                                                                       size_t output_count) {
  // Unknown attributes are refused by name, whatever their value, rather than ignored.
  for (const auto& [name, attr] : node.attributes) {
    if (name != "top_k" && name != "scale" && name != "weights_scale") {
      return std::unexpected("DsaIndexSelect has an attribute outside the frozen v1 ABI");
    }
  }
  if (static_inputs.size() != 4 || node.inputs.size() != 4) {
    return std::unexpected("DsaIndexSelect requires four input shapes");
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!input_present(node, i)) return std::unexpected("DsaIndexSelect inputs are all required");
  }
  if (output_count != 1) return std::unexpected("DsaIndexSelect requires exactly one output");
  const auto top_k = int_attr(node, "top_k");
  if (!top_k || *top_k <= 0) return std::unexpected("DsaIndexSelect requires a positive integer top_k attribute");
  if (!finite_positive(float_attr(node, "scale"))) {
    return std::unexpected("DsaIndexSelect requires a finite positive float scale attribute");
  }
  // This scale is optional, so only a value that is present is tested, unlike scale above.
  if (const auto ws = float_attr(node, "weights_scale"); ws && !finite_positive(ws)) {
    return std::unexpected("DsaIndexSelect weights_scale must be a finite positive float");
  }
  const StaticShape &q = static_inputs[0], &k = static_inputs[1], &w = static_inputs[2], &b = static_inputs[3];
  if (q.size() != 4 || k.size() != 3 || w.size() != 3 || b.size() != 4) {
    return std::unexpected("DsaIndexSelect input ranks must be query=4, key=3, weights=3, bias=4");
  }
  // An open extent agrees with anything.
  auto agree = [](const std::optional<uint64_t>& x, const std::optional<uint64_t>& y) { return !x || !y || *x == *y; };
  // For example, query {2,8,16,64}, key {2,32,64}, weights {2,8,16} and bias {2,1,8,32} agree on
  // every pair.
  const bool consistent = agree(q[0], k[0]) && agree(q[0], w[0]) && agree(q[0], b[0]) && agree(q[1], w[1]) &&
                          agree(q[1], b[2]) && agree(q[2], w[2]) && agree(q[3], k[2]) && agree(k[1], b[3]);
  if (!consistent) return std::unexpected("DsaIndexSelect static input dimensions are inconsistent");
  if (b[1] && *b[1] != 1) return std::unexpected("DsaIndexSelect attention_bias head-broadcast dimension must be 1");
  // Only top_k goes into the strategy; the scales are checked but have no part in the shape.
  return ShapeInference(SI::DsaIndexSelect{static_cast<uint64_t>(*top_k)});
}

// Answers whether the output extents depend on the contents of an input and not just on extents
// and attributes. Where the answer is not known, it is true.
bool shape_inference_reads_runtime_values(const ShapeInference& strategy, const Node& node) {
  // DFT reads its optional dft_length and axis inputs when they are wired.
  auto dft_reads = [&] {
    return input_present(node, 1) || (node.inputs.size() >= 3 && input_present(node, 2));
  };
  auto axes_input = [&] { return node.inputs.size() >= 2 && input_present(node, 1); };
  if (const auto* shared = strategy.get_if<SI::SharedNative>()) {
    using K = SharedNativeShapeRule::Kind;
    // The strategy stores the node and not the kind, so the rule is looked up again.
    const auto rule = SharedNativeShapeRule::for_node(*shared->node);
    if (!rule) return true;
    switch (rule->kind) {
      case K::DFT: return dft_reads();
      case K::Conv:
      case K::MaxPool:
      case K::AveragePool:
      case K::LpPool:
      case K::GlobalAveragePool:
      case K::GlobalMaxPool:
      case K::GlobalLpPool:
      case K::Flatten:
      case K::ConvTranspose: return false;
      // Kinds not listed above count as reading values, so a newly added kind starts on the
      // cautious side.
      default: return true;
    }
  }
  // These read values only when input 1 is wired. Without it, a reduction, for instance, is
  // settled by its flags alone.
  if (strategy.is<SI::SqueezeFromInput>() || strategy.is<SI::ReductionFromInput>() || strategy.is<SI::Split>())
    return axes_input();
  if (strategy.is<SI::Dft>()) return dft_reads();
  // These strategies count as value readers without a look at the wiring, and all others depend on
  // extents alone.
  return strategy.is<SI::Reshape>() || strategy.is<SI::Slice>() || strategy.is<SI::ConstantOfShape>() || strategy.is<SI::Expand>() ||
         strategy.is<SI::Tile>() || strategy.is<SI::Window>() || strategy.is<SI::Compress>();
}

}  // namespace tarnel_ep_plugin
