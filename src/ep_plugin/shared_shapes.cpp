/*
 * Works out a node's output extents from its actual input views by running the shared
 * shape-inference registry. Each view becomes an inference input with constant extents, plus its
 * values where they are few and readable by the CPU. The answer counts as resolved only when every
 * returned output has fully known extents; errors and undecided shapes are reported as separate
 * results.
 */
#include "ep_plugin/shared_shapes.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "ep_plugin/output_shape_memo.h"
#include "ir/text.h"
#include "shape_inference/registry.h"

namespace tarnel_ep_plugin {

namespace si = tarnel_shape_inference;
using tarnel_ir::cat;

namespace {

// Built by the first call that needs it and never destroyed: compute calls on
// other threads may still use it while the process runs its exit handlers.
const si::InferenceRegistry& registry() {
  static const si::InferenceRegistry* const r = new si::InferenceRegistry(si::InferenceRegistry::default_registry());
  return *r;
}

// Values are read only where they are small and the CPU can reach them; the
// rest of the inputs carry their type alone.
std::optional<si::ShapeData> known_values(const tarnel_ep_api::TensorView& view) {
  if (!view.device.device_type.is_host_accessible() || view.dims.size() > 1) return std::nullopt;
  // A view without dimensions is a scalar and holds one element.
  const uint64_t count = view.dims.empty() ? 1 : view.dims[0];
  if (count > si::ShapeData::kMaxElements) return std::nullopt;
  const uint64_t width = tarnel_ir::element_width(view.dtype);
  if (width == 0) return std::nullopt;
  // Comes after the checks above, so a view whose values are not going to be read is not noted.
  value_reads::note(view);
  const uint64_t stride = view.strides.empty() ? 1 : view.strides[0];
  std::vector<uint8_t> bytes(count * width);
  for (uint64_t i = 0; i < count; ++i) {
    int64_t at;
    // Strides count elements, so the byte offset is index times stride times width: with stride 2
    // and width 8, element 3 is read at byte 48 and packed at byte 24. An offset that does not fit
    // a signed 64-bit integer gives up on the values.
    if (__builtin_mul_overflow(i, stride, &at) || __builtin_mul_overflow(at, width, &at)) return std::nullopt;
    std::memcpy(bytes.data() + i * width, view.bytes() + at, width);
  }
  return si::ShapeData::from_tensor(view.dtype, view.dims, bytes);
}

}  // namespace

std::optional<SharedNativeShapeRule> SharedNativeShapeRule::for_node(const tarnel_ir::Node& node) {
  if (!node.domain.empty()) return std::nullopt;
  using K = Kind;
  static constexpr std::pair<std::string_view, K> kRules[] = {
      {"ConstantOfShape", K::ConstantOfShape}, {"DFT", K::DFT},   {"Einsum", K::Einsum},
      {"Expand", K::Expand},                   {"STFT", K::STFT}, {"Tile", K::Tile},
      {"MaxPool", K::MaxPool},                 {"AveragePool", K::AveragePool},
      {"LpPool", K::LpPool},                   {"GlobalAveragePool", K::GlobalAveragePool},
      {"GlobalMaxPool", K::GlobalMaxPool},     {"GlobalLpPool", K::GlobalLpPool},
      {"Flatten", K::Flatten},                 {"Resize", K::Resize},
      {"ConvTranspose", K::ConvTranspose},
  };
  for (const auto& [op, kind] : kRules) {
    if (node.op_type == op) return SharedNativeShapeRule{kind};
  }
  // Conv gets the shared rule only when auto_pad is a string other than NOTSET, such as
  // SAME_UPPER. Without the attribute, or with NOTSET, it ends as an unlisted operator does, with
  // no rule.
  if (node.op_type == "Conv") {
    const tarnel_ir::Attribute* pad = node.attr("auto_pad");
    const std::string* text = pad ? pad->as_bytes() : nullptr;
    if (text && *text != "NOTSET") return SharedNativeShapeRule{K::Conv};
  }
  return std::nullopt;
}

PluginResult<si::NodeIo> node_io(const tarnel_ep_api::TensorView& view) {
  si::NodeIo io;
  // An absent input stays in the list as an entry without type, so the inputs after it keep their
  // positions.
  if (view.data == nullptr) return io;
  si::TypeInfo type;
  type.dtype = view.dtype;
  type.shape.reserve(view.dims.size());
  for (uint64_t d : view.dims) {
    // Extents are unsigned in the view but signed in the inference, so a larger one would turn
    // negative in the cast below.
    if (d > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(cat("input extent ", d, " exceeds i64::MAX"));
    type.shape.push_back(si::DimExpr::constant(static_cast<int64_t>(d)));
  }
  io.type_info = std::move(type);
  io.shape_data = known_values(view);
  return io;
}

SharedShapeResult infer_shared_node(const tarnel_ir::Node& node, std::span<const tarnel_ep_api::TensorView> views) {
  std::vector<si::NodeIo> inputs;
  inputs.reserve(views.size());
  for (const auto& view : views) {
    auto io = node_io(view);
    if (!io) return {SharedShapeResult::Failed{std::move(io).error().message()}};
    inputs.push_back(std::move(*io));
  }
  const std::string_view domain = node.domain == "ai.onnx" ? std::string_view() : std::string_view(node.domain);
  const uint64_t own = node.opset_version.value_or(0);
  si::OpsetImports imports;
  // A node with version 17 imports 17; one with no version, or one outside 1 to 1000, imports 1.
  imports.emplace(std::string(domain), own >= 1 && own <= 1000 ? own : 1);
  // Made anew for each call, so no symbols carry over from one inference to the next.
  si::SymbolInterner symbols(si::kHostSymbolStart);

  auto outputs = registry().infer_node(node, imports, std::move(inputs), /*strict_broadcast=*/false, symbols);
  if (!outputs) return {SharedShapeResult::Failed{outputs.error().message()}};
  if (outputs->empty()) return {SharedShapeResult::Unresolved{}};
  SharedShapeResult::Resolved resolved;
  resolved.shapes.reserve(outputs->size());
  for (const si::NodeIo& out : *outputs) {
    // One output without a type makes the whole node unresolved, and shapes already collected are
    // discarded; a resolved result thus covers each output in order.
    if (!out.type_info) return {SharedShapeResult::Unresolved{}};
    std::vector<uint64_t>& shape = resolved.shapes.emplace_back();
    shape.reserve(out.type_info->shape.size());
    for (const si::DimExpr& d : out.type_info->shape) {
      const auto c = d.as_const();
      // An extent that is still symbolic, or a negative constant, cannot size a buffer. Zero is
      // accepted and gives an empty output.
      if (!c || *c < 0) return {SharedShapeResult::Unresolved{}};
      shape.push_back(static_cast<uint64_t>(*c));
    }
  }
  return {std::move(resolved)};
}

}  // namespace tarnel_ep_plugin
