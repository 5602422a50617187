/*
 * Folds a BatchNormalization that follows a Conv into the Conv's weights and bias. match_from_bn
 * starts at the normalization, walks back to the Conv and forward to a possible Relu, and returns
 * copies of the constants without touching the graph. run collects its candidates before editing
 * any node, then matches each against the graph as earlier rewrites left it. The Conv's output
 * value survives and takes over the readers of the values behind it.
 */
#include "ep_cpu/optimizer/conv_bn_fusion.h"

#include <cmath>
#include <cstring>

namespace tarnel_ep_cpu::optimizer {

namespace {

using tarnel_ir::DataType;

// The f32 values of an inline or external Float32 initializer of exactly
// `dims`, whose payload holds exactly that many values.
std::optional<std::vector<float>> f32_constant(const Graph& g, const PassContext& ctx, ValueId v, size_t rank,
                                               std::vector<uint64_t>* dims_out = nullptr) {
  auto it = g.initializers.find(v);
  if (it == g.initializers.end() || it->second.data_type() != DataType::Float32) return std::nullopt;
  std::vector<uint64_t> dims;
  if (const auto* t = it->second.as_inline()) {
    for (int64_t d : t->dims) {
      if (d < 0) return std::nullopt;
      dims.push_back(static_cast<uint64_t>(d));
    }
  } else {
    dims = it->second.as_mapped()->dims;
  }
  if (dims.size() != rank) return std::nullopt;
  // The product is checked for overflow, since a wrapped count could match a short payload; a zero
  // dim gives 0 and needs an empty payload.
  uint64_t count = 1;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
  }
  auto bytes = ctx.initializer_bytes(it->second);
  if (!bytes) return std::nullopt;
  auto values = bytes_to_f32(*bytes);
  if (!values || values->size() != count) return std::nullopt;
  if (dims_out != nullptr) *dims_out = std::move(dims);
  return values;
}

}  // namespace

std::optional<std::vector<float>> bytes_to_f32(std::span<const uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

std::vector<uint8_t> f32_to_bytes(std::span<const float> values) {
  std::vector<uint8_t> b(values.size() * 4);
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

std::optional<ConvBnFusion> ConvBnFusion::match_from_bn(const Graph& g, NodeId bn_id, const PassContext& ctx) {
  const Node* bn = g.try_node(bn_id);
  if (bn == nullptr || bn->inputs.size() != 5 || bn->outputs.size() != 1 || !bn->inputs[0]) return std::nullopt;
  // Training mode normalises with the batch's own statistics, not the
  // constants that would be folded.
  if (const auto* t = bn->attr("training_mode"); t != nullptr && t->as_int() != nullptr && *t->as_int() != 0) {
    return std::nullopt;
  }
  ConvBnFusion f;
  f.bn = bn_id;
  f.x = *bn->inputs[0];
  f.y = bn->outputs[0];
  const auto producer = g.value(f.x).producer;
  if (!producer || g.try_node(*producer) == nullptr) return std::nullopt;
  const Node& conv = g.node(*producer);
  if (!onnx_op(conv, "Conv", true) || conv.outputs.size() != 1 || conv.outputs[0] != f.x) return std::nullopt;
  // An activation would run between the two operations, and the per-channel scale and shift cannot
  // be moved past it.
  if (conv.attr("activation") != nullptr) return std::nullopt;
  // Another reader, or a graph output, would see the normalized result after the fold, so the
  // normalization must be the sole consumer.
  if (in_list(g.outputs, f.x) || g.consumers(f.x) != std::vector<NodeId>{bn_id}) return std::nullopt;
  f.conv = *producer;

  if (conv.inputs.size() < 2 || !conv.inputs[1]) return std::nullopt;
  f.weight = *conv.inputs[1];
  std::vector<uint64_t> wd;
  auto w = f32_constant(g, ctx, f.weight, 4, &wd);
  if (!w || wd[0] == 0) return std::nullopt;
  const uint64_t m = wd[0];
  std::copy(wd.begin(), wd.end(), f.weight_dims.begin());
  f.weight_values = std::move(*w);

  if (conv.inputs.size() >= 3 && conv.inputs[2]) {
    auto b = f32_constant(g, ctx, *conv.inputs[2], 1);
    if (!b || b->size() != m) return std::nullopt;
    f.conv_bias = *conv.inputs[2];
    f.bias_values = std::move(*b);
  } else {
    // A missing bias counts as zeros, so run can treat both cases alike: the mean and B terms make
    // a bias necessary anyway.
    f.bias_values.assign(m, 0.0f);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!bn->inputs[i + 1]) return std::nullopt;
    f.params[i] = *bn->inputs[i + 1];
    auto p = f32_constant(g, ctx, f.params[i], 1);
    if (!p || p->size() != m) return std::nullopt;
    f.param_values[i] = std::move(*p);
  }
  if (const auto* eps = bn->attr("epsilon"); eps != nullptr && eps->as_float() != nullptr) f.epsilon = *eps->as_float();

  // The Relu is optional: if y is a graph output or has several readers, the match stands without
  // it, because they need the value before the clamp.
  if (!in_list(g.outputs, f.y)) {
    const std::vector<NodeId> readers = g.consumers(f.y);
    if (readers.size() == 1) {
      const Node* r = g.try_node(readers[0]);
      if (r != nullptr && onnx_op(*r, "Relu", true) && r->inputs.size() == 1 && r->outputs.size() == 1) {
        f.relu = readers[0];
        f.relu_output = r->outputs[0];
      }
    }
  }
  return f;
}

PassResult<void> ConvBatchNormActivationFusion::run(Graph& g, const PassContext& ctx) const {
  std::vector<NodeId> candidates;
  for (auto entry : g.nodes) {
    if (onnx_op(entry.item, "BatchNormalization", true)) candidates.push_back(entry.id);
  }
  tarnel_optimizer::RewriteGuard guard(g);
  for (NodeId id : candidates) {
    auto f = ConvBnFusion::match_from_bn(g, id, ctx);
    if (!f) continue;
    const size_t m = f->bias_values.size();
    const auto& [scale, beta, mean, var] = f->param_values;
    std::vector<float> factor(m);
    bool foldable = true;
    for (size_t k = 0; k < m && foldable; ++k) {
      // The factor is scale / sqrt(var + epsilon): scale 3 and a sum of 4 give 1.5. A zero,
      // negative, infinite or NaN sum in one channel leaves the whole node unfused.
      const float u = var[k] + f->epsilon;
      const float root = std::sqrt(u);
      if (u == 0.0f || std::isinf(root) || std::isnan(root)) foldable = false;
      factor[k] = scale[k] / root;
    }
    if (!foldable) continue;
    // Output channels are the first axis, so each owns one contiguous run: dims {2, 3, 3, 3} give
    // 54 / 2 = 27 values, and channel 1 starts at 27. The match rejects a first dim of 0, so m is
    // nonzero.
    const size_t per_channel = f->weight_values.size() / m;
    for (size_t k = 0; k < m; ++k) {
      for (size_t i = 0; i < per_channel; ++i) f->weight_values[k * per_channel + i] *= factor[k];
    }
    std::vector<float> bias(m);
    for (size_t k = 0; k < m; ++k) {
      // Computes (bias - mean) * factor + B: bias 5, mean 1, factor 1.5 and B 2 give 8.
      const float centred = f->bias_values[k] - mean[k];
      const float scaled = centred * factor[k];
      bias[k] = scaled + beta[k];
    }

    TARNEL_TRY(guard.before_rewrite());
    const std::string tag = "__vorq_convbn_" + std::to_string(f->conv.value);
    const auto& d = f->weight_dims;
    // New values are added instead of overwriting the old ones, which other nodes may share.
    const ValueId w = add_initializer_value(g, tag + "_weight", tarnel_ir::DataType::Float32,
                                            {d[0], d[1], d[2], d[3]}, f32_to_bytes(f->weight_values));
    const ValueId b = add_initializer_value(g, tag + "_bias", tarnel_ir::DataType::Float32, {m}, f32_to_bytes(bias));
    Node conv = g.node(f->conv);
    if (conv.inputs.size() < 3) conv.inputs.resize(3);
    conv.inputs[1] = w;
    conv.inputs[2] = b;
    if (f->relu) conv.attributes.insert_or_assign("activation", tarnel_ir::Attribute::String("Relu"));
    g.replace_node(f->conv, std::move(conv));
    g.replace_all_uses(f->y, f->x);
    g.remove_node(f->bn);
    if (f->relu) {
      g.replace_all_uses(f->relu_output, f->x);
      g.remove_node(*f->relu);
    }
    // Comes after the node edits, because until then the old readers still count as uses; an
    // initializer that something else reads keeps its payload.
    remove_orphan_initializer(g, f->weight);
    if (f->conv_bias) remove_orphan_initializer(g, *f->conv_bias);
    for (ValueId p : f->params) remove_orphan_initializer(g, p);
  }
  return guard.finish();
}

}  // namespace tarnel_ep_cpu::optimizer
