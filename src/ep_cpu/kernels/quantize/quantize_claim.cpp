// The claim checks of QuantizeLinear and DequantizeLinear. The registrations
// admit every numeric type and every form of the newer opsets; a node the
// kernel would refuse at run time (or compute differently) must stay with
// the host, since a claimed node cannot be handed back.
#include "ep_cpu/kernels/kernel_args.h"
#include "ep_cpu/kernels/quantize/quantization.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::quantization {

using tarnel_ir::cat;

namespace {

DataType type_at(std::span<const DataType> t, size_t i) { return i < t.size() ? t[i] : DataType::Undefined; }

// The forms both operators share: at most a 1-D scale and zero point, and
// blocked scales only on 1-D data (blocked scales of higher-rank data have
// the data's rank, which the kernels do not read).
std::optional<std::string> parameter_forms(std::string_view op, const tarnel_ir::Node& node,
                                           std::span<const std::vector<tarnel_ir::Dim>> shapes) {
  if (node.inputs.size() < 2 || node.inputs.size() > 3) {
    return cat(op, ": expected 2..=3 inputs, got ", node.inputs.size());
  }
  if (shapes.size() > 1 && shapes[1].size() > 1) return cat(op, ": scales of rank ", shapes[1].size(), " (blocked)");
  if (shapes.size() > 2 && shapes[2].size() > 1) return cat(op, ": zero points of rank ", shapes[2].size());
  const auto block = args::int_attr(node, "block_size");
  if (block && *block > 0 && (shapes.empty() || shapes[0].size() != 1)) {
    return cat(op, ": blocked quantization of data that is not 1-D");
  }
  return std::nullopt;
}

// An output_dtype attribute other than 0 must name the type the kernel
// writes anyway.
std::optional<std::string> output_dtype_matches(std::string_view op, const tarnel_ir::Node& node, DataType written) {
  const auto t = args::int_attr(node, "output_dtype");
  if (!t || *t == 0 || *t == static_cast<int64_t>(written)) return std::nullopt;
  return cat(op, ": output_dtype ", *t, " differs from the ", written, " output the kernel writes");
}

}  // namespace

std::optional<std::string> quantize_unsupported_reason(const tarnel_ir::Node& node,
                                                       std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                       std::span<const DataType> dtypes) {
  constexpr std::string_view kOp = "QuantizeLinear";
  if (auto why = parameter_forms(kOp, node, shapes)) return why;
  if (!dtypes.empty()) {
    if (!is_float(type_at(dtypes, 0))) return cat(kOp, ": input dtype ", type_at(dtypes, 0), " is not implemented");
    if (!is_float(type_at(dtypes, 1))) return cat(kOp, ": scale dtype ", type_at(dtypes, 1), " is not implemented");
    const DataType zp = type_at(dtypes, 2);
    if (zp != DataType::Undefined && !is_quantized(zp)) return cat(kOp, ": output dtype ", zp, " is not implemented");
    if (auto why = output_dtype_matches(kOp, node, zp == DataType::Undefined ? DataType::Uint8 : zp)) return why;
  }
  // The kernel always saturates and always divides in f32.
  if (const auto s = args::int_attr(node, "saturate"); s && *s == 0) return cat(kOp, ": saturate=0");
  if (const auto p = args::int_attr(node, "precision"); p && *p != 0 && *p != static_cast<int64_t>(DataType::Float32)) {
    return cat(kOp, ": precision ", *p, " is not implemented");
  }
  return std::nullopt;
}

std::optional<std::string> dequantize_unsupported_reason(const tarnel_ir::Node& node,
                                                         std::span<const std::vector<tarnel_ir::Dim>> shapes,
                                                         std::span<const DataType> dtypes) {
  constexpr std::string_view kOp = "DequantizeLinear";
  if (auto why = parameter_forms(kOp, node, shapes)) return why;
  if (!dtypes.empty()) {
    if (!is_quantized(type_at(dtypes, 0))) return cat(kOp, ": input dtype ", type_at(dtypes, 0), " is not implemented");
    if (!is_float(type_at(dtypes, 1))) return cat(kOp, ": scale dtype ", type_at(dtypes, 1), " is not implemented");
    const DataType zp = type_at(dtypes, 2);
    if (zp != DataType::Undefined && !is_quantized(zp)) return cat(kOp, ": zero point dtype ", zp, " is not implemented");
    if (auto why = output_dtype_matches(kOp, node, type_at(dtypes, 1))) return why;
  }
  return std::nullopt;
}

}  // namespace tarnel_ep_cpu::kernels::quantization
