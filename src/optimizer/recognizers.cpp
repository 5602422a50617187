// The layer-normalization, attention and Gelu recognizers and the specs of
// their fused nodes. A recognizer accepts a group only when the fused
// operator computes what the group computes: every operand position, the
// constants that make the formula (Pow's 2, the Gelu constants), the reduced
// axis and the scale are checked, not just the operator types.
#include <algorithm>
#include <cmath>

#include "optimizer/fusion.h"

namespace tarnel_optimizer {

using tarnel_ir::Attribute;
using tarnel_ir::Dim;

namespace {

const Node* live(const Graph& g, NodeId id) { return g.try_node(id); }

// The id must be live, since g.node is used without a check; only an empty output list answers
// none.
std::optional<ValueId> first_output(const Graph& g, NodeId id) {
  const Node& n = g.node(id);
  if (n.outputs.empty()) return std::nullopt;
  return n.outputs[0];
}

bool uses(const Node& n, ValueId v) {
  return std::any_of(n.inputs.begin(), n.inputs.end(), [&](const auto& in) { return in && *in == v; });
}

// The first present input other than `v`.
std::optional<ValueId> other_input(const Node& n, ValueId v) {
  // Absent inputs are skipped, and so is every repeat of `v`: an Add that reads `v` twice has no
  // other input.
  for (const auto& in : n.inputs) {
    if (in && *in != v) return *in;
  }
  return std::nullopt;
}

bool two_present(const Node& n) { return n.inputs.size() == 2 && n.inputs[0] && n.inputs[1]; }

bool distinct(std::span<const NodeId> nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      if (nodes[i] == nodes[j]) return false;
    }
  }
  return true;
}

// A value without a producer and one whose producer no longer resolves both answer none, so
// callers can pass the result straight to g.node.
std::optional<NodeId> producer(const Graph& g, ValueId v) {
  const tarnel_ir::Value* val = g.try_value(v);
  if (val == nullptr || !val->producer || g.try_node(*val->producer) == nullptr) return std::nullopt;
  return *val->producer;
}

std::optional<NodeId> first_consumer_of_output(const Graph& g, NodeId id, std::string_view op) {
  auto out = first_output(g, id);
  if (!out) return std::nullopt;
  return FusionPattern::find_consumer(g, *out, op);
}

// gamma and beta must hold one value per normalised element: LayerNormalization
// has no broadcast of them beyond the leading 1s.
bool per_feature(const Graph& g, ValueId param, const Dim& feature) {
  // For a feature size of 768, shapes [768] and [1, 768] pass, while [1] and [4, 768] are refused.
  // A scalar has no last axis to compare and is refused too.
  const tarnel_ir::Shape& s = g.value(param).shape;
  if (s.empty() || s.back() != feature) return false;
  return std::all_of(s.begin(), s.end() - 1, [](const Dim& d) { return d.as_static() == std::optional<uint64_t>(1); });
}

}  // namespace

// Finds the group by operator type, walking from the first ReduceMean down to the final Add, and
// leaves operand positions, constants and axes to layernorm_spec. The node order built here is the
// one layernorm_spec indexes by.
std::optional<PatternMatch> try_match_layernorm(const Graph& g, NodeId anchor) {
  const Node* a = live(g, anchor);
  if (a == nullptr || !FusionPattern::op_matches(*a, "ReduceMean") || a->outputs.size() != 1) return std::nullopt;
  const ValueId mean = a->outputs[0];
  std::vector<NodeId> subs;
  for (NodeId c : g.consumers(mean)) {
    const Node* n = live(g, c);
    if (n != nullptr && FusionPattern::op_matches(*n, "Sub") && uses(*n, mean)) subs.push_back(c);
  }
  // The mean may feed two Subs, one squared and one divided. Each is tried as the squared one, and
  // a dead end moves on to the next rather than failing the anchor.
  for (NodeId sub : subs) {
    const Node& s = g.node(sub);
    if (s.outputs.size() != 1) continue;
    auto pow = FusionPattern::find_consumer(g, s.outputs[0], "Pow");
    if (!pow) continue;
    auto var_mean = first_consumer_of_output(g, *pow, "ReduceMean");
    if (!var_mean) continue;
    auto add_eps = first_consumer_of_output(g, *var_mean, "Add");
    if (!add_eps) continue;
    auto sqrt = first_consumer_of_output(g, *add_eps, "Sqrt");
    if (!sqrt) continue;
    auto div = first_consumer_of_output(g, *sqrt, "Div");
    if (!div) continue;
    auto numerator = other_input(g.node(*div), *first_output(g, *sqrt));
    if (!numerator) continue;
    // The numerator must come from a Sub that reads the same mean. It may be the squared Sub
    // itself or a separate one.
    std::optional<NodeId> sub2;
    for (NodeId c : subs) {
      if (first_output(g, c) == numerator) {
        sub2 = c;
        break;
      }
    }
    if (!sub2) continue;
    auto mul = first_consumer_of_output(g, *div, "Mul");
    if (!mul) continue;
    auto add_out = first_consumer_of_output(g, *mul, "Add");
    if (!add_out) continue;
    std::vector<NodeId> nodes{anchor, sub, *pow, *var_mean, *add_eps, *sqrt, *div, *mul, *add_out};
    // A separate numerator Sub becomes the tenth node; a shared one is not listed twice, which
    // would fail the distinct test.
    if (*sub2 != sub) nodes.push_back(*sub2);
    if (!distinct(nodes)) continue;
    // If an intermediate result such as the variance were read elsewhere, removing the group would
    // leave that reader without its value.
    if (!containment_holds(g, nodes, *add_out)) continue;
    std::vector<ValueId> inputs = boundary_inputs(g, nodes);
    if (!FusionPattern::layernorm_spec(g, nodes)) continue;
    return PatternMatch{nodes, std::move(inputs), g.node(*add_out).outputs[0]};
  }
  return std::nullopt;
}

// Checks the formula on nodes in try_match_layernorm's order and builds the fused node from it. It
// runs once while matching and can run again before the rewrite, so it tests liveness and outputs
// itself rather than relying on the matcher.
std::optional<FusedSpec> FusionPattern::layernorm_spec(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.size() != 9 && nodes.size() != 10) return std::nullopt;
  for (NodeId n : nodes) {
    if (live(g, n) == nullptr || g.node(n).outputs.empty()) return std::nullopt;
  }
  const Node& mean_n = g.node(nodes[0]);
  const Node& sub = g.node(nodes[1]);
  const Node& pow = g.node(nodes[2]);
  const Node& var_n = g.node(nodes[3]);
  const Node& add_eps = g.node(nodes[4]);
  const Node& sqrt = g.node(nodes[5]);
  const Node& div = g.node(nodes[6]);
  const Node& mul = g.node(nodes[7]);
  const Node& add_out = g.node(nodes[8]);
  // With nine nodes one Sub serves as both the squared term and the numerator, so both names refer
  // to it.
  const Node& sub2 = g.node(nodes.size() == 10 ? nodes[9] : nodes[1]);
  const ValueId mean = mean_n.outputs[0], diff = sub.outputs[0], diff2 = sub2.outputs[0];
  const ValueId variance = var_n.outputs[0], normalised = div.outputs[0], scaled = mul.outputs[0];

  auto x = other_input(sub, mean);
  if (!x) return std::nullopt;
  // Subtraction is ordered: x - mean is accepted, mean - x is not, since it would flip the sign of
  // the numerator.
  auto centred = [&](const Node& s) { return two_present(s) && *s.inputs[0] == *x && *s.inputs[1] == mean; };
  if (!centred(sub) || !centred(sub2)) return std::nullopt;
  // The mean must be the mean of x itself.
  if (mean_n.inputs.empty() || mean_n.inputs[0] != x) return std::nullopt;
  // (x - mean)^2, averaged, plus epsilon, square-rooted, divides x - mean.
  if (!two_present(pow) || *pow.inputs[0] != diff || read_scalar_const_f32(g, *pow.inputs[1]) != 2.0f) {
    return std::nullopt;
  }
  if (var_n.inputs.empty() || var_n.inputs[0] != pow.outputs[0]) return std::nullopt;
  // Add and Mul accept their operands in either order, hence `uses` here and below; Sub, Pow and
  // Div are checked slot by slot.
  if (!two_present(add_eps) || !uses(add_eps, variance)) return std::nullopt;
  if (!op_matches(sqrt, "Sqrt") || sqrt.inputs.size() != 1 || sqrt.inputs[0] != add_eps.outputs[0]) {
    return std::nullopt;
  }
  if (!two_present(div) || *div.inputs[0] != diff2 || *div.inputs[1] != sqrt.outputs[0]) return std::nullopt;
  if (!two_present(mul) || !uses(mul, normalised)) return std::nullopt;
  if (!two_present(add_out) || !uses(add_out, scaled)) return std::nullopt;

  auto gamma = other_input(mul, normalised);
  auto beta = other_input(add_out, scaled);
  auto eps_value = other_input(add_eps, variance);
  // A value is missing when both operands are the same, as in a Mul of the normalised value by
  // itself, which has no gamma.
  if (!gamma || !beta || !eps_value) return std::nullopt;
  auto epsilon = read_scalar_const_f32(g, *eps_value);
  if (!epsilon) return std::nullopt;

  // Both means must reduce the same axis. The stored numbers are compared, so -1 on one and 2 on
  // the other are refused even for rank 3.
  auto axis = reduce_single_axis(g, nodes[0]);
  if (!axis || reduce_single_axis(g, nodes[3]) != axis) return std::nullopt;
  // LayerNormalization normalises every axis from `axis` on, so a mean over
  // one axis matches it only when that axis is the last.
  const tarnel_ir::Shape& xs = g.value(*x).shape;
  if (xs.empty()) return std::nullopt;
  // For rank 3, only -1 and 2 pass. The accepted value goes into the attribute as stored.
  if (*axis != -1 && *axis != static_cast<int64_t>(xs.size()) - 1) return std::nullopt;
  if (!per_feature(g, *gamma, xs.back()) || !per_feature(g, *beta, xs.back())) return std::nullopt;

  FusedSpec spec;
  spec.inputs = {*x, *gamma, *beta};
  spec.attributes.emplace("axis", Attribute::Int(*axis));
  spec.attributes.emplace("epsilon", Attribute::Float(*epsilon));
  return spec;
}

// Reduces both spellings to one multiplier: dividing by 8 and multiplying by 0.125 each give
// 0.125. The returned value is the MatMul output being scaled.
std::optional<std::pair<ValueId, float>> FusionPattern::parse_scale(const Graph& g, NodeId id) {
  const Node& n = g.node(id);
  if (n.inputs.size() != 2 || n.outputs.size() != 1 || !n.inputs[0] || !n.inputs[1]) return std::nullopt;
  std::optional<ValueId> data;
  float scale = 0;
  if (op_matches(n, "Div")) {
    auto c = read_scalar_const_f32(g, *n.inputs[1]);
    // Zero is refused before the division. A divisor so small that its reciprocal overflows is
    // caught by the isfinite test below.
    if (!c || *c == 0.0f) return std::nullopt;
    scale = 1.0f / *c;
    data = *n.inputs[0];
  } else if (op_matches(n, "Mul")) {
    auto c0 = read_scalar_const_f32(g, *n.inputs[0]);
    auto c1 = read_scalar_const_f32(g, *n.inputs[1]);
    // Exactly one operand must be constant. With two there is no data to scale, and with none the
    // factor is unknown.
    if (c0.has_value() == c1.has_value()) return std::nullopt;
    scale = c0 ? *c0 : *c1;
    data = c0 ? *n.inputs[1] : *n.inputs[0];
  } else {
    return std::nullopt;
  }
  // A NaN or infinite scale would be carried into the fused node's attribute;
  // such a graph is left as written.
  if (!std::isfinite(scale)) return std::nullopt;
  // Requiring a MatMul behind the data keeps an unrelated scaled value, such as a scaled mask,
  // from being taken for the attention scores.
  auto mm = producer(g, *data);
  if (!mm || !op_matches(g.node(*mm), "MatMul")) return std::nullopt;
  return std::pair{*data, scale};
}

// Tries to absorb the Transpose in front of the key. Failing a condition does not reject the
// attention match: the key is then taken as it stands and any Transpose stays in the graph.
FusionPattern::KeyParts FusionPattern::attention_k(const Graph& g, ValueId raw_key, NodeId qk_mm) {
  KeyParts unchanged{raw_key, true, std::nullopt};
  auto t = producer(g, raw_key);
  if (!t) return unchanged;
  const Node& n = g.node(*t);
  if (!op_matches(n, "Transpose") || n.inputs.size() != 1 || !n.inputs[0] || n.outputs.size() != 1 ||
      n.outputs[0] != raw_key) {
    return unchanged;
  }
  // Another reader would still need the transposed value, so the Transpose can go only when the
  // score MatMul is its sole consumer.
  if (g.consumers(raw_key) != std::vector<NodeId>{qk_mm}) return unchanged;
  const Attribute* perm = n.attr("perm");
  if (perm == nullptr || perm->as_ints() == nullptr || perm->as_ints()->size() < 2) return unchanged;
  const std::vector<int64_t>& p = *perm->as_ints();
  const size_t r = p.size();
  // Only a swap of the last two axes qualifies: [0, 1, 3, 2] is absorbed, [0, 2, 1, 3] is not.
  // Writing i + 2 < r avoids an unsigned subtraction.
  for (size_t i = 0; i + 2 < r; ++i) {
    if (p[i] != static_cast<int64_t>(i)) return unchanged;
  }
  if (p[r - 2] != static_cast<int64_t>(r - 1) || p[r - 1] != static_cast<int64_t>(r - 2)) return unchanged;
  return KeyParts{*n.inputs[0], false, *t};
}

// Starts at the Softmax, looks down for the MatMul with the value, then up through an optional
// mask Add to the scale, the score MatMul and perhaps a key Transpose.
std::optional<AttnParts> FusionPattern::try_parse_attention(const Graph& g, NodeId anchor) {
  const Node* sm = live(g, anchor);
  if (sm == nullptr || !op_matches(*sm, "Softmax") || sm->inputs.size() != 1 || !sm->inputs[0] ||
      sm->outputs.size() != 1) {
    return std::nullopt;
  }
  const ValueId scores = *sm->inputs[0], probs = sm->outputs[0];
  const int64_t rank = static_cast<int64_t>(g.value(scores).shape.size());
  if (rank == 0) return std::nullopt;
  const Attribute* axis_attr = sm->attr("axis");
  // An absent axis is refused rather than given a default. For rank 4, -1 becomes 3 and passes.
  if (axis_attr == nullptr || axis_attr->as_int() == nullptr) return std::nullopt;
  int64_t axis = *axis_attr->as_int();
  if (axis < 0) axis += rank;
  if (axis != rank - 1) return std::nullopt;

  std::optional<NodeId> av;
  // The probabilities must be the left operand, because MatMul does not commute. The loop
  // therefore checks the slot, which a search by operator type alone would miss.
  for (NodeId c : g.consumers(probs)) {
    const Node* n = live(g, c);
    if (n != nullptr && op_matches(*n, "MatMul") && !n->inputs.empty() && n->inputs[0] == probs) {
      av = c;
      break;
    }
  }
  if (!av) return std::nullopt;
  const Node& avn = g.node(*av);
  if (avn.inputs.size() != 2 || !avn.inputs[1] || avn.outputs.size() != 1) return std::nullopt;

  auto pre = producer(g, scores);
  if (!pre) return std::nullopt;
  AttnParts parts;
  ValueId scaled = scores;
  const Node& pren = g.node(*pre);
  bool mask_add = false;
  // Without an Add, the Softmax input itself is taken as the scaled scores. With one, the code
  // below decides which operand is the mask.
  if (op_matches(pren, "Add") && pren.inputs.size() == 2) {
    if (!pren.inputs[0] || !pren.inputs[1]) return std::nullopt;
    const ValueId a = *pren.inputs[0], b = *pren.inputs[1];
    auto is_scaled = [&](ValueId v) {
      auto p = producer(g, v);
      return p && parse_scale(g, *p).has_value();
    };
    // An operand without a producer is taken as the mask, provided the other is the scaled
    // product. If both are computed, exactly one may be a scaled product; otherwise the roles are
    // ambiguous and the match is refused.
    const bool pa = producer(g, a).has_value(), pb = producer(g, b).has_value();
    if (!pa) {
      if (!pb || !is_scaled(b)) return std::nullopt;
      parts.mask = a, scaled = b;
    } else if (!pb) {
      if (!is_scaled(a)) return std::nullopt;
      parts.mask = b, scaled = a;
    } else {
      const bool sa = is_scaled(a), sb = is_scaled(b);
      if (sa == sb) return std::nullopt;
      parts.mask = sa ? b : a;
      scaled = sa ? a : b;
    }
    parts.has_mask = mask_add = true;
  }
  auto scale_node = producer(g, scaled);
  if (!scale_node) return std::nullopt;
  const Node& scn = g.node(*scale_node);
  if (scn.outputs.size() != 1 || scn.outputs[0] != scaled) return std::nullopt;
  auto qk_scale = parse_scale(g, *scale_node);
  if (!qk_scale) return std::nullopt;
  auto qk_mm = producer(g, qk_scale->first);
  if (!qk_mm) return std::nullopt;
  const Node& qkn = g.node(*qk_mm);
  if (!op_matches(qkn, "MatMul") || !two_present(qkn) || qkn.outputs.size() != 1 ||
      qkn.outputs[0] != qk_scale->first) {
    return std::nullopt;
  }
  KeyParts key = attention_k(g, *qkn.inputs[1], *qk_mm);

  // The mask Add goes in before the Transpose. attention_spec compares this list element by
  // element, so the order must stay the same between calls.
  parts.nodes = {anchor, *qk_mm, *scale_node, *av};
  if (mask_add) parts.nodes.push_back(*pre);
  if (key.transpose) parts.nodes.push_back(*key.transpose);
  if (!distinct(parts.nodes) || !containment_holds(g, parts.nodes, *av)) return std::nullopt;
  parts.q = *qkn.inputs[0];
  parts.k = key.k;
  parts.v = *avn.inputs[1];
  // Query, key, value, then the mask if present: attention_spec copies this order into the fused
  // node's inputs.
  parts.inputs = {parts.q, parts.k, parts.v};
  if (parts.has_mask) parts.inputs.push_back(parts.mask);
  parts.scale = qk_scale->second;
  parts.output = avn.outputs[0];
  parts.k_transposed = key.k_transposed;
  return parts;
}

std::optional<FusedSpec> FusionPattern::attention_spec(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.empty()) return std::nullopt;
  auto parts = try_parse_attention(g, nodes[0]);
  // Parsing again from the Softmax refuses a match that the graph no longer supports. The
  // four-iterator form also compares lengths, so a list with an added or missing node fails.
  if (!parts || !std::equal(parts->nodes.begin(), parts->nodes.end(), nodes.begin(), nodes.end())) {
    return std::nullopt;
  }
  FusedSpec spec;
  for (ValueId v : parts->inputs) spec.inputs.emplace_back(v);
  spec.attributes.emplace("scale", Attribute::Float(parts->scale));
  spec.attributes.emplace("k_transposed", Attribute::Int(parts->k_transposed ? 1 : 0));
  return spec;
}

// Answers the operand that is scaled by one of the given constants. A Mul may hold its constant in
// either slot, a Div only as the divisor.
std::optional<ValueId> FusionPattern::parse_scaled(const Graph& g, NodeId id, std::span<const ScaledForm> forms) {
  const Node& n = g.node(id);
  if (!two_present(n) || n.outputs.size() != 1) return std::nullopt;
  auto near = [&](ValueId v, float c) {
    auto got = read_scalar_const_f32(g, v);
    // The tolerance is relative above 1 and absolute below: about 1.4e-6 around 1.4142135, but
    // 1e-6 around 0.5.
    return got && std::fabs(*got - c) <= std::max(std::fabs(c), 1.0f) * 1e-6f;
  };
  for (const ScaledForm& f : forms) {
    if (op_matches(n, f.op) && near(*n.inputs[1], f.constant)) return *n.inputs[0];
    if (f.op == "Mul" && op_matches(n, "Mul") && near(*n.inputs[0], f.constant)) return *n.inputs[1];
  }
  return std::nullopt;
}

// Works outward from the Erf: up to the node that scales x, down through the Add of 1 to the Mul,
// then up the Mul's other operand to the halving of x.
std::optional<GeluParts> FusionPattern::try_parse_gelu(const Graph& g, NodeId anchor) {
  static constexpr ScaledForm kErfInput[] = {{"Div", 1.4142135f}, {"Mul", 0.70710677f}};
  static constexpr ScaledForm kHalved[] = {{"Mul", 0.5f}, {"Div", 2.0f}};
  const Node* erf = live(g, anchor);
  if (erf == nullptr || !op_matches(*erf, "Erf") || erf->inputs.size() != 1 || !erf->inputs[0] ||
      erf->outputs.size() != 1) {
    return std::nullopt;
  }
  const ValueId u = *erf->inputs[0], e = erf->outputs[0];
  auto pre = producer(g, u);
  if (!pre || first_output(g, *pre) != u) return std::nullopt;
  auto x = parse_scaled(g, *pre, kErfInput);
  if (!x) return std::nullopt;

  // The operand of a two-input node other than `v`: slot 0 first.
  auto operand = [](const Node& n, ValueId v) -> std::optional<ValueId> {
    if (n.inputs[0] && *n.inputs[0] != v) return *n.inputs[0];
    if (n.inputs[1] && *n.inputs[1] != v) return *n.inputs[1];
    return std::nullopt;
  };
  auto add = find_consumer(g, e, "Add");
  if (!add) return std::nullopt;
  const Node& addn = g.node(*add);
  if (addn.inputs.size() != 2 || addn.outputs.size() != 1) return std::nullopt;
  auto one = operand(addn, e);
  if (!one) return std::nullopt;
  auto c = read_scalar_const_f32(g, *one);
  // Written as a negated comparison so that a NaN constant is refused as well.
  if (!c || !(std::fabs(*c - 1.0f) <= 1e-6f)) return std::nullopt;

  auto mul = find_consumer(g, addn.outputs[0], "Mul");
  if (!mul) return std::nullopt;
  const Node& muln = g.node(*mul);
  if (muln.inputs.size() != 2 || muln.outputs.size() != 1) return std::nullopt;
  auto h = operand(muln, addn.outputs[0]);
  if (!h) return std::nullopt;
  auto half = producer(g, *h);
  if (!half || first_output(g, *half) != *h) return std::nullopt;
  // The halved value must be the same x that feeds the Erf. This accepts (0.5 x)(1 + erf) but not
  // a halving applied after the multiplication. An unparsed node gives none, which also differs
  // from x.
  if (parse_scaled(g, *half, kHalved) != x) return std::nullopt;

  GeluParts parts;
  parts.nodes = {anchor, *pre, *add, *mul, *half};
  // The Mul is passed as the last node although the list ends with the halving node, since the
  // Mul's output is the one that leaves the group.
  if (!distinct(parts.nodes) || !containment_holds(g, parts.nodes, *mul)) return std::nullopt;
  parts.x = *x;
  // x appears twice because two nodes of the group read it, the Erf's scaling and the halving;
  // gelu_spec passes it to the fused node once.
  parts.inputs = {*x, *x};
  parts.output = muln.outputs[0];
  return parts;
}

std::optional<FusedSpec> FusionPattern::gelu_spec(const Graph& g, std::span<const NodeId> nodes) {
  if (nodes.empty()) return std::nullopt;
  auto parts = try_parse_gelu(g, nodes[0]);
  // As in attention_spec, the match counts only if a fresh parse yields the same nodes in the same
  // order.
  if (!parts || !std::equal(parts->nodes.begin(), parts->nodes.end(), nodes.begin(), nodes.end())) {
    return std::nullopt;
  }
  FusedSpec spec;
  spec.inputs = {parts->x};
  return spec;
}

}  // namespace tarnel_optimizer
