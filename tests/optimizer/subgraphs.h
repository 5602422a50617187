// The standard-operator forms of layer normalization, attention and Gelu
// that the recognizers fuse, with knobs for the variants they must refuse.
#pragma once

#include <string>

#include "optimizer/graph_builder.h"

namespace tarnel_test {

// y = (x - mean) / sqrt(mean((x - mean)^2) + eps) * gamma + beta over the
// last axis of x[2, 8].
struct LayerNormForm {
  float exponent = 2.0f;
  int64_t axis = -1;
  bool two_subs = false;       // x - mean computed again for the Div
  bool sub_swapped = false;    // Sub(mean, x)
  bool div_swapped = false;    // Div(sqrt, x - mean)
  std::vector<uint64_t> eps_dims{};  // a scalar
  std::vector<uint64_t> gamma_dims{8};
  bool mean_of_other = false;  // the mean is taken of another tensor
};

struct LayerNormGraph {
  GraphBuilder b;
  ValueId x, y;
  NodeId anchor;

  explicit LayerNormGraph(const LayerNormForm& f = {}) {
    x = b.input("x", {2, 8});
    ValueId z = b.input("z", {2, 8});
    const Shape full = dims_of({2, 8}), reduced = dims_of({2, 1});
    ValueId axes = b.i64({1}, {f.axis});
    ValueId mean = b.shaped(reduced);
    anchor = b.node("ReduceMean", {f.mean_of_other ? z : x, axes}, {mean});
    auto centred = [&] {
      return f.sub_swapped ? b.op("Sub", {mean, x}, full) : b.op("Sub", {x, mean}, full);
    };
    ValueId d = centred();
    ValueId p = b.op("Pow", {d, b.scalar(f.exponent)}, full);
    ValueId var = b.op("ReduceMean", {p, axes}, reduced);
    uint64_t eps_count = 1;
    for (uint64_t e : f.eps_dims) eps_count *= e;
    ValueId ve = b.op("Add", {var, b.f32(f.eps_dims, std::vector<float>(eps_count, 1e-5f))}, reduced);
    ValueId s = b.op("Sqrt", {ve}, reduced);
    ValueId d2 = f.two_subs ? centred() : d;
    ValueId n = f.div_swapped ? b.op("Div", {s, d2}, full) : b.op("Div", {d2, s}, full);
    uint64_t g_count = 1;
    for (uint64_t e : f.gamma_dims) g_count *= e;
    std::vector<float> gamma(g_count), beta(8);
    for (size_t i = 0; i < gamma.size(); ++i) gamma[i] = 0.5f + 0.125f * static_cast<float>(i);
    for (size_t i = 0; i < beta.size(); ++i) beta[i] = 0.25f * static_cast<float>(i) - 1.0f;
    ValueId m = b.op("Mul", {n, b.f32(f.gamma_dims, gamma)}, full);
    y = b.op("Add", {m, b.f32({8}, beta)}, full);
    b.output(y);
  }
};

// Softmax(Q.K^T scaled [+ mask], axis).V over [1, 2, 4, 8] heads.
struct AttentionForm {
  std::string scale_op = "Div";  // "Div", "Mul", "MulLeft"
  float constant = 8.0f;
  int mask = 0;                  // 0 none, 1 Add(mask, scaled), 2 Add(scaled, mask)
  std::vector<int64_t> perm{0, 1, 3, 2};  // of the key Transpose; empty: K given transposed
  bool key_read_twice = false;
  std::optional<int64_t> softmax_axis = -1;
};

struct AttentionGraph {
  GraphBuilder b;
  ValueId q, k, v, mask, y;
  NodeId softmax;

  explicit AttentionGraph(const AttentionForm& f = {}) {
    q = b.input("q", {1, 2, 4, 8});
    k = b.input("k", f.perm.empty() ? std::vector<uint64_t>{1, 2, 8, 4} : std::vector<uint64_t>{1, 2, 4, 8});
    v = b.input("v", {1, 2, 4, 8});
    mask = b.input("mask", {1, 1, 4, 4});
    const Shape scores = dims_of({1, 2, 4, 4});
    ValueId kt = k;
    if (!f.perm.empty()) {
      kt = b.op("Transpose", {k}, dims_of({1, 2, 8, 4}), {{"perm", Attribute::Ints(f.perm)}});
      if (f.key_read_twice) b.output(b.op("Relu", {kt}, dims_of({1, 2, 8, 4})));
    }
    ValueId qk = b.op("MatMul", {q, kt}, scores);
    ValueId c = b.scalar(f.constant);
    ValueId scaled = f.scale_op == "Div"   ? b.op("Div", {qk, c}, scores)
                     : f.scale_op == "Mul" ? b.op("Mul", {qk, c}, scores)
                                           : b.op("Mul", {c, qk}, scores);
    ValueId logits = scaled;
    if (f.mask == 1) logits = b.op("Add", {mask, scaled}, scores);
    if (f.mask == 2) logits = b.op("Add", {scaled, mask}, scores);
    std::vector<std::pair<std::string, Attribute>> attrs;
    if (f.softmax_axis) attrs.emplace_back("axis", Attribute::Int(*f.softmax_axis));
    ValueId probs = b.shaped(scores);
    softmax = b.node("Softmax", {logits}, {probs}, std::move(attrs));
    y = b.op("MatMul", {probs, v}, dims_of({1, 2, 4, 8}));
    b.output(y);
  }
};

// 0.5 x x x (1 + erf(x / sqrt 2)) over x[2, 8].
struct GeluForm {
  std::string erf_input = "Div";  // "Div" by 1.4142135 or "Mul" by 0.70710677
  std::string halving = "Mul";    // "Mul" by 0.5 or "Div" by 2
  float one = 1.0f;
  bool half_outside = false;      // Mul(Mul(x, Add(...)), 0.5)
};

struct GeluGraph {
  GraphBuilder b;
  ValueId x, y;
  NodeId erf;

  explicit GeluGraph(const GeluForm& f = {}) {
    x = b.input("x", {2, 8});
    const Shape s = dims_of({2, 8});
    ValueId u = f.erf_input == "Div" ? b.op("Div", {x, b.scalar(1.4142135f)}, s)
                                     : b.op("Mul", {x, b.scalar(0.70710677f)}, s);
    ValueId e = b.shaped(s);
    erf = b.node("Erf", {u}, {e});
    ValueId a = b.op("Add", {e, b.scalar(f.one)}, s);
    if (f.half_outside) {
      y = b.op("Mul", {b.op("Mul", {x, a}, s), b.scalar(0.5f)}, s);
    } else {
      ValueId h = f.halving == "Mul" ? b.op("Mul", {x, b.scalar(0.5f)}, s) : b.op("Div", {x, b.scalar(2.0f)}, s);
      y = b.op("Mul", {h, a}, s);
    }
    b.output(y);
  }
};

}  // namespace tarnel_test
