// LinearAttention as a kernel: every update rule and head mapping against a
// double-precision recurrence, the state carried across calls (one call of
// T tokens equals two calls chained through the state), and the messages
// of bad attributes and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernels/recurrent/linear_attention.h"
#include "ep_cpu/test_views.h"
#include "ir/half.h"

namespace linear_attention_test {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;
namespace la = tarnel_ep_cpu::kernels::linear_attention;

// Sizes and options of one case. Hq, Hkv and Hk count the heads of the queries, of the values and
// state, and of the keys; dk and dv are the widths per head. Designated initialisers in the cases
// must keep this order.
struct Config {
  const char* what = "";
  const char* rule = "linear";  // nullptr: attribute absent
  uint64_t B = 1, T = 4, Hq = 2, Hkv = 2, Hk = 2, dk = 4, dv = 3;
  bool per_key_decay = false, per_head_beta = true, past = false;
  std::optional<float> scale{};
};

std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

struct Operands {
  std::vector<float> q, k, v, decay, beta, past;
};

// Every operand is made for every rule, even if the rule does not read it, so the calls below can
// pass the same list. A case without a past gets zeros, which is what the recurrence starts from.
Operands make(const Config& c) {
  Operands o;
  o.q = uniform(c.B * c.T * c.Hq * c.dk, 1, -1, 1);
  o.k = uniform(c.B * c.T * c.Hk * c.dk, 2, -1, 1);
  o.v = uniform(c.B * c.T * c.Hkv * c.dv, 3, -1, 1);
  // The decay is a logarithm: the state is multiplied by exp(g), so values from -0.5 to 0 give
  // factors from about 0.61 to 1 and the state cannot grow through it.
  o.decay = uniform(c.B * c.T * c.Hkv * (c.per_key_decay ? c.dk : 1), 4, -0.5f, 0.0f);
  o.beta = uniform(c.B * c.T * (c.per_head_beta ? c.Hkv : 1), 5, 0.0f, 1.0f);
  o.past = c.past ? uniform(c.B * c.Hkv * c.dk * c.dv, 6, -1, 1) : std::vector<float>(c.B * c.Hkv * c.dk * c.dv, 0.0f);
  return o;
}

// The recurrence in double: output [B, T, max(Hq, Hkv) * dv] and the state.
std::pair<std::vector<double>, std::vector<double>> reference(const Config& c, const Operands& o) {
  // With no rule given the recurrence follows gated_delta, which both decays the state and
  // corrects the write; gated does only the first, delta only the second, and linear neither.
  const std::string rule = c.rule ? c.rule : "gated_delta";
  const bool gated = rule == "gated" || rule == "gated_delta", delta = rule == "delta" || rule == "gated_delta";
  const uint64_t heads_out = std::max(c.Hq, c.Hkv), width = heads_out * c.dv;
  // The default is 1 / sqrt(dk), 0.5 for dk = 4. A scale of 0 is taken literally here and yields
  // zeros, so the test of the fallback has to unset it.
  const double scale = c.scale ? *c.scale : 1.0 / std::sqrt(double(c.dk));
  std::vector<double> out(c.B * c.T * width, 0.0), S(o.past.begin(), o.past.end());
  for (uint64_t b = 0; b < c.B; ++b) {
    for (uint64_t h = 0; h < c.Hkv; ++h) {
      double* s = S.data() + (b * c.Hkv + h) * c.dk * c.dv;
      // Several state heads can share a key head. With Hkv = 4 and Hk = 2, heads 0 and 1 read key
      // head 0 and heads 2 and 3 read key head 1. Hkv must be a multiple of Hk.
      const uint64_t kh = h / (c.Hkv / c.Hk);
      for (uint64_t t = 0; t < c.T; ++t) {
        const uint64_t r = b * c.T + t;
        // The decay comes before the write, so it shrinks what earlier tokens left and not what
        // this token adds. Row i of the state belongs to key dimension i, which is why a decay per
        // key dimension acts on whole rows.
        if (gated) {
          for (uint64_t i = 0; i < c.dk; ++i) {
            const double g = c.per_key_decay ? o.decay[(r * c.Hkv + h) * c.dk + i] : o.decay[r * c.Hkv + h];
            for (uint64_t j = 0; j < c.dv; ++j) s[i * c.dv + j] *= std::exp(g);
          }
        }
        const float* k = o.k.data() + (r * c.Hk + kh) * c.dk;
        const float* v = o.v.data() + (r * c.Hkv + h) * c.dv;
        for (uint64_t j = 0; j < c.dv; ++j) {
          double target = v[j];
          // The delta rules write only what the state does not yet return for this key: u is the
          // current reading, and beta sets how much of v - u is added. With beta 1 and a key of
          // unit length the state would then return exactly v. Column j is read in full before it
          // is changed, and the other columns do not depend on it.
          if (delta) {
            double u = 0;
            for (uint64_t i = 0; i < c.dk; ++i) u += s[i * c.dv + j] * k[i];
            target = (v[j] - u) * (c.per_head_beta ? o.beta[r * c.Hkv + h] : o.beta[r]);
          }
          for (uint64_t i = 0; i < c.dk; ++i) s[i * c.dv + j] += k[i] * target;
        }
        // The output is read after the write, so a token already sees its own key and value.
        std::vector<std::pair<uint64_t, uint64_t>> reads;  // (query head, output head)
        // With 4 query heads over 2 states, state 1 answers query heads 2 and 3. In the inverse
        // case of 2 over 4, state 3 is read by query head 3 * 2 / 4 = 1 and fills output head 3,
        // so the output has as many heads as the larger count.
        if (c.Hq >= c.Hkv) {
          for (uint64_t g = 0; g < c.Hq / c.Hkv; ++g) reads.push_back({h * (c.Hq / c.Hkv) + g, h * (c.Hq / c.Hkv) + g});
        } else {
          reads.push_back({h * c.Hq / c.Hkv, h});
        }
        for (auto [qh, oh] : reads) {
          const float* q = o.q.data() + (r * c.Hq + qh) * c.dk;
          for (uint64_t j = 0; j < c.dv; ++j) {
            double acc = 0;
            for (uint64_t i = 0; i < c.dk; ++i) acc += s[i * c.dv + j] * q[i];
            out[r * width + oh * c.dv + j] = acc * scale;
          }
        }
      }
    }
  }
  return {out, S};
}

// The node names the query and value head counts only. The number of key heads is not an attribute
// and shows up just in the width of the key input.
tarnel_ir::Node node_of(const Config& c) {
  tarnel_ir::Node n("LinearAttention", {}, {});
  n.domain = "com.microsoft";
  n.attributes.emplace("q_num_heads", Attribute::Int(static_cast<int64_t>(c.Hq)));
  n.attributes.emplace("kv_num_heads", Attribute::Int(static_cast<int64_t>(c.Hkv)));
  if (c.rule) n.attributes.emplace("update_rule", Attribute::String(c.rule));
  if (c.scale) n.attributes.emplace("scale", Attribute::Float(*c.scale));
  return n;
}

// Runs tokens [t0, t0 + T) of `o` (whose extents are those of `full`) from
// `state`; gives the output and leaves the present state in `state`.
tarnel_ep_api::Result<std::vector<float>> run(const Config& full, const Operands& o, uint64_t t0, uint64_t T,
                                              std::vector<float>& state, bool with_past = true) {
  const Config& c = full;
  // The operands are laid out batch first, so a range of tokens has to be cut from each batch. For
  // T = 4 and t0 = 1, batch 1 starts at token 1 * 4 + 1 = 5; one slice across the whole buffer
  // would mix the batches.
  auto slice = [&](const std::vector<float>& x, uint64_t per_token) {
    std::vector<float> s;
    for (uint64_t b = 0; b < c.B; ++b) {
      const auto from = x.begin() + static_cast<ptrdiff_t>((b * c.T + t0) * per_token);
      s.insert(s.end(), from, from + static_cast<ptrdiff_t>(T * per_token));
    }
    s.push_back(0.0f);  // past the view: gives an empty slice a data pointer
    return s;
  };
  const std::vector<float> q = slice(o.q, c.Hq * c.dk), k = slice(o.k, c.Hk * c.dk), v = slice(o.v, c.Hkv * c.dv);
  // The last dimensions of decay and beta are the only sign of whether they apply per key
  // dimension, per head or per token, since node_of sets no attribute for it.
  const uint64_t dw = c.Hkv * (c.per_key_decay ? c.dk : 1), bw = c.per_head_beta ? c.Hkv : 1;
  const std::vector<float> decay = slice(o.decay, dw), beta = slice(o.beta, bw);
  const uint64_t width = std::max(c.Hq, c.Hkv) * c.dv;
  // One guard value follows each output and is checked after the call to catch a write past the
  // view.
  std::vector<float> out(c.B * T * width + 1, 7.0f), present(state.size() + 1, 7.0f);
  std::vector<ViewSpec> in = {ViewSpec({c.B, T, c.Hq * c.dk}, q.data(), DataType::Float32),
                              ViewSpec({c.B, T, c.Hk * c.dk}, k.data(), DataType::Float32),
                              ViewSpec({c.B, T, c.Hkv * c.dv}, v.data(), DataType::Float32)};
  if (with_past) {
    in.push_back(ViewSpec({c.B, c.Hkv, c.dk, c.dv}, state.data(), DataType::Float32));
  } else {
    // A missing past keeps its place as an Undefined view, because decay and beta are found by
    // position as the fifth and sixth inputs.
    in.push_back(ViewSpec({}, {}, nullptr, DataType::Undefined));
  }
  in.push_back(ViewSpec({c.B, T, dw}, decay.data(), DataType::Float32));
  in.push_back(ViewSpec({c.B, T, bw}, beta.data(), DataType::Float32));
  const std::vector<ViewSpec> outs = {ViewSpec({c.B, T, width}, out.data(), DataType::Float32),
                                      ViewSpec({c.B, c.Hkv, c.dk, c.dv}, present.data(), DataType::Float32)};
  auto kernel = la::attributes_from_node(node_of(c));
  if (!kernel) return std::unexpected(kernel.error());
  std::vector<tarnel_ep_api::TensorView> iv;
  for (const auto& s : in) iv.push_back(s.in());
  std::vector<tarnel_ep_api::TensorMut> ov;
  for (const auto& s : outs) ov.push_back(s.out());
  auto r = kernel->execute(iv, ov);
  // An error returns before the state is replaced, so the caller's state is the old one after a
  // failed call.
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(out.back(), 7.0f) << "output overrun";
  EXPECT_EQ(present.back(), 7.0f) << "state overrun";
  out.pop_back();
  // The guard is dropped before the state is handed back. The next call sizes its present buffer
  // by state.size(), so a guard left in would lengthen the state with every call.
  present.pop_back();
  state = present;
  return out;
}

TEST(LinearAttentionTest, EveryRuleAgreesWithTheRecurrence) {
  // The names tell what a case adds. Together they cover the four rules, the absent one, both
  // widths of decay and beta, and the head layouts: equal counts, more query heads than states,
  // fewer, and shared key heads.
  const Config cases[] = {
      {.what = "linear"},
      {.what = "gated per head", .rule = "gated", .B = 2},
      {.what = "gated per key dimension", .rule = "gated", .per_key_decay = true, .past = true},
      {.what = "delta per head", .rule = "delta", .T = 6, .past = true},
      {.what = "delta per token", .rule = "delta", .per_head_beta = false},
      {.what = "gated delta, absent rule", .rule = nullptr, .B = 2, .per_key_decay = true, .past = true},
      {.what = "grouped queries", .rule = "gated_delta", .Hq = 4, .Hkv = 2, .Hk = 1},
      {.what = "inverse: 2 query heads over 4", .rule = "gated_delta", .Hq = 2, .Hkv = 4, .Hk = 2, .past = true},
      {.what = "one key head for four", .rule = "delta", .Hq = 4, .Hkv = 4, .Hk = 1},
      {.what = "scale", .rule = "linear", .scale = 0.25f},
      {.what = "scale 0 falls back", .rule = "linear", .scale = 0.0f},
  };
  for (Config c : cases) {
    SCOPED_TRACE(c.what);
    const Operands o = make(c);
    auto [want_out, want_state] = reference(c, o);
    // A scale of 0 means the default to the kernel, so the expected output is computed again with
    // no scale set. The scale only multiplies what is read from the state, so the expected state
    // can stay.
    if (c.scale && *c.scale == 0.0f) {
      Config d = c;
      d.scale.reset();
      want_out = reference(d, o).first;
    }
    // run overwrites the state it is given, so it works on a copy and leaves o.past for the second
    // pass below.
    std::vector<float> state = o.past;
    auto got = run(c, o, 0, c.T, state, c.past);
    ASSERT_TRUE(got) << got.error().message();
    for (size_t i = 0; i < want_out.size(); ++i) ASSERT_NEAR((*got)[i], want_out[i], 1e-4) << "output " << i;
    for (size_t i = 0; i < want_state.size(); ++i) ASSERT_NEAR(state[i], want_state[i], 1e-4) << "state " << i;

    // The same tokens in two calls, the state carried between them.
    std::vector<float> carried = o.past;
    auto first = run(c, o, 0, 1, carried, c.past);
    ASSERT_TRUE(first);
    // The second call always passes the state, even if the case has no past, because by now it
    // holds what the first token wrote.
    auto rest = run(c, o, 1, c.T - 1, carried);
    ASSERT_TRUE(rest);
    // The split run is held against the single call and not the reference: both do the same float
    // steps per token, so the tolerance is a few last bits and not 1e-4.
    for (size_t i = 0; i < state.size(); ++i) EXPECT_FLOAT_EQ(carried[i], state[i]) << "carried state " << i;
  }
}

// The decay comes with the tokens, so a call with none must not shrink the state either. The
// present state still has to be written, as a copy of the past; otherwise the guard value 7 would
// come back in it.
TEST(LinearAttentionTest, NoTokensKeepThePastState) {
  Config c{.rule = "gated_delta", .T = 3, .past = true};
  const Operands o = make(c);
  std::vector<float> state = o.past;
  auto got = run(c, o, 0, 0, state);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(state, o.past);
}

TEST(LinearAttentionTest, BadAttributesAndInputsAreRefused) {
  const std::string pre = "kernel execution failed: LinearAttention: ";
  tarnel_ir::Node n("LinearAttention", {}, {});
  // An absent head count and a count of 0 are refused with the same wording. The query count is
  // set before the second check so that the message moves on to kv_num_heads.
  EXPECT_EQ(la::attributes_from_node(n).error().message(), pre + "`q_num_heads` must be a positive integer");
  n.attributes.emplace("q_num_heads", Attribute::Int(2));
  n.attributes.emplace("kv_num_heads", Attribute::Int(0));
  EXPECT_EQ(la::attributes_from_node(n).error().message(), pre + "`kv_num_heads` must be a positive integer");
  // The 0 is removed before the valid count goes in, so that the update rule is the only thing
  // left to refuse.
  n.attributes.erase("kv_num_heads");
  n.attributes.emplace("kv_num_heads", Attribute::Int(2));
  n.attributes.emplace("update_rule", Attribute::String("mamba"));
  EXPECT_EQ(la::attributes_from_node(n).error().message(),
            pre + "update_rule must be one of linear, gated, delta, gated_delta; got \"mamba\"");

  struct Bad {
    Config c;
    uint64_t inputs;
    std::string error;
  };
  // The count of inputs decides what is missing: four stop before decay and five before beta. An
  // absent rule needs decay as well, since it means gated_delta. The last three rows pass all six
  // inputs and fail on the head counts alone.
  const Bad cases[] = {
      {{.rule = "gated"}, 4, pre + "decay input is required for update_rule=gated/gated_delta"},
      {{.rule = nullptr}, 4, pre + "decay input is required for update_rule=gated/gated_delta"},
      {{.rule = "gated_delta"}, 5, pre + "beta input is required for update_rule=delta/gated_delta"},
      {{.rule = "delta"}, 5, pre + "beta input is required for update_rule=delta/gated_delta"},
      {{.Hq = 3, .Hkv = 2, .Hk = 2}, 6, pre + "q_num_heads 3 must be a multiple of kv_num_heads 2"},
      {{.Hq = 2, .Hkv = 3, .Hk = 1}, 6, pre + "kv_num_heads 3 must be a multiple of q_num_heads 2 (inverse GQA)"},
      {{.Hq = 4, .Hkv = 2, .Hk = 3}, 6, pre + "kv_num_heads 2 must be a multiple of n_k_heads 3"},
  };
  for (const Bad& bad : cases) {
    const Config& c = bad.c;
    const Operands o = make(c);
    std::vector<ViewSpec> in = {ViewSpec({c.B, c.T, c.Hq * c.dk}, o.q.data(), DataType::Float32),
                                ViewSpec({c.B, c.T, c.Hk * c.dk}, o.k.data(), DataType::Float32),
                                ViewSpec({c.B, c.T, c.Hkv * c.dv}, o.v.data(), DataType::Float32),
                                ViewSpec({}, {}, nullptr, DataType::Undefined),
                                ViewSpec({c.B, c.T, c.Hkv}, o.decay.data(), DataType::Float32),
                                ViewSpec({c.B, c.T, c.Hkv}, o.beta.data(), DataType::Float32)};
    // This only ever cuts the list of six short, so the fill value is not used.
    in.resize(bad.inputs, ViewSpec({}, {}, nullptr, DataType::Undefined));
    std::vector<float> out(1024);
    const ViewSpec os({c.B, c.T, std::max(c.Hq, c.Hkv) * c.dv}, out.data(), DataType::Float32);
    auto kernel = la::attributes_from_node(node_of(c));
    // The attributes alone are accepted in every row, even with 3 query heads over 2. The head
    // counts and the required inputs are checked when the kernel runs, so the messages come from
    // execute.
    ASSERT_TRUE(kernel);
    std::vector<tarnel_ep_api::TensorView> iv;
    for (const auto& s : in) iv.push_back(s.in());
    const tarnel_ep_api::TensorMut om = os.out();
    auto r = kernel->execute(iv, std::span(&om, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), bad.error);
  }
}

}  // namespace linear_attention_test
