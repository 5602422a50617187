// The com.microsoft Attention as a kernel: attributes and claim, the messages
// of bad inputs (a present output it could not fill among them), and results
// against the double reference over the projection, every mask_index form,
// the past state, attention biases and the causal boundary.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ep_cpu/kernels/attention/contrib_attention.h"
#include "head_major_test_util.h"

namespace contrib_attention_test {

namespace msft = tarnel_ep_cpu::kernels::msft_attention;
using head_major_test::BatchRef;
using head_major_test::stored;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

// Tests name just the fields they change, in declaration order as designated initializers require,
// so the place of a new field matters. The defaults give an input of [1, 4, 6], weights of [6, 24]
// and two heads of size 4. The expected error messages spell out these numbers, so a changed
// default changes those texts too.
struct Config {
  uint64_t B = 1, N = 2, S = 4, D_in = 6, q_hidden = 8, v_hidden = 8, P = 0;
  bool unidirectional = false, present = false, sizes_attr = false;
  // Selects the mask_index layout the Exec constructor builds and the rule masked() reads it by; a
  // new form needs a branch in both.
  std::string mask = {};  // "", "b", "bt", "bst", "2b", "3b2", "b1"
  std::string attn_bias = {};  // "", "bn", "1n", "b1"
  std::optional<float> scale = {};
  DataType dtype = DataType::Float32;
  bool constant_weights = false;  // the weight transposed once and kept
};

using head_major_test::kFilter;

// One kernel run with its expected answer: the constructor draws the operands and computes the
// projection in double, execute() runs the kernel on the same operands, and the tests compare
// `out` with what `ref` yields. Tests may alter `in` and `given` between the two steps; `ref` does
// not follow such changes, so altered runs are checked by their message alone.
struct Exec {
  Config c;
  uint64_t T = 0, H = 0, Hv = 0, C = 0;
  std::vector<HostTensor> in;
  std::vector<bool> given;
  std::vector<HostTensor> out;
  BatchRef ref;
  std::vector<float> attn_bias;
  std::vector<int64_t> mask;

  explicit Exec(const Config& s) : c(s) {
    // Keys cover the past rows and then the new ones, so T is the length that masks, biases and
    // the present state are sized by. C is the weight's column count, queries and keys taking
    // q_hidden each: 2 * 8 + 8 = 24 by default.
    T = c.P + c.S;
    H = c.q_hidden / c.N;
    Hv = c.v_hidden / c.N;
    C = 2 * c.q_hidden + c.v_hidden;
    uint32_t seed = 11;
    // Each call takes the next seed, so the order of the calls fixes the data. `past` uses up its
    // seed even when P is 0 and nothing is drawn, which keeps the attention bias on seed 15 with
    // or without a past.
    auto floats = [&](size_t n) { return attention_test::random_floats(n, seed++); };
    std::vector<float> x = floats(c.B * c.S * c.D_in), w = floats(c.D_in * C), bias = floats(C);
    std::vector<float> past = floats(2 * c.B * c.N * c.P * H);
    // Absent inputs still need a tensor in their slot; the placeholder is never passed on, because
    // execute() hands over a null pointer where `given` is false.
    in.assign(6, HostTensor::of<float>({1}, {0.0f}));
    given.assign(6, false);
    auto put = [&](size_t i, HostTensor t) {
      in[i] = std::move(t);
      given[i] = true;
    };
    put(0, stored({c.B, c.S, c.D_in}, x, c.dtype));
    put(1, stored({c.D_in, C}, w, c.dtype));
    put(2, stored({C}, bias, c.dtype));
    if (!c.mask.empty()) {
      std::vector<uint64_t> dims;
      // Values are pushed batch by batch, in the row-major order of the final shape. For "b" with
      // T = 4 and two batches this gives valid lengths 3 and 2; for "2b" and "3b2" the ends are 3
      // and T.
      for (uint64_t b = 0; b < c.B; ++b) {
        if (c.mask == "b") mask.push_back(static_cast<int64_t>(T) - 1 - static_cast<int64_t>(b));
        if (c.mask == "2b" || c.mask == "3b2") mask.push_back(b == 0 ? 3 : static_cast<int64_t>(T));
        // The flags differ between batches, so a kernel that reads the wrong row is noticed: batch
        // 0 hides keys 1 and 4, batch 1 hides keys 0 and 3. For "b1" with two batches the flags
        // are 1 and 0, and the 0 must still mask nothing.
        if (c.mask == "bt" || c.mask == "b1") {
          for (uint64_t t = 0; t < (c.mask == "bt" ? T : 1); ++t) mask.push_back((t + b) % 3 != 1);
        }
        // The hidden keys shift by one per query row, so a row that reads its neighbour's flags
        // gives a different result.
        if (c.mask == "bst") {
          for (uint64_t q = 0; q < c.S; ++q)
            for (uint64_t t = 0; t < T; ++t) mask.push_back((t + q + b) % 3 != 1);
        }
      }
      // A start of 1 hides key 0 in the (2B) form. The same values sit in the (3B+2) form, where a
      // kernel that honoured them would wrongly drop key 0 and miss the reference.
      if (c.mask == "2b" || c.mask == "3b2") {
        for (uint64_t b = 0; b < c.B; ++b) mask.push_back(1);  // starts: read by (2B) only
      }
      // Fills up to 3B + 2 values. For B = 2 and S = T = 5 the whole mask is 3, 5, 1, 1, 0, 0, 5,
      // 5.
      if (c.mask == "3b2") {
        for (uint64_t b = 0; b < c.B; ++b) mask.push_back(0);
        mask.insert(mask.end(), {static_cast<int64_t>(c.S), static_cast<int64_t>(T)});
      }
      // The one-dimensional forms differ only in length: B, 2B or 3B + 2 values.
      dims = c.mask == "bst" ? std::vector<uint64_t>{c.B, c.S, T}
             : c.mask == "bt" ? std::vector<uint64_t>{c.B, T}
             : c.mask == "b1" ? std::vector<uint64_t>{c.B, 1}
                              : std::vector<uint64_t>{mask.size()};
      put(3, HostTensor::of<int32_t>(dims, std::vector<int32_t>(mask.begin(), mask.end()), DataType::Int32));
    }
    if (c.P) put(4, stored({2, c.B, c.N, c.P, H}, past, c.dtype));
    if (!c.attn_bias.empty()) {
      // The first letter decides the batch axis and the second the head axis; a 1 gives that axis
      // size 1, to be broadcast. extra() must index the values by the same rule.
      const uint64_t bb = c.attn_bias[0] == 'b' ? c.B : 1, hb = c.attn_bias[1] == 'n' ? c.N : 1;
      attn_bias = floats(bb * hb * c.S * T);
      put(5, stored({bb, hb, c.S, T}, attn_bias, c.dtype));
    }
    out.push_back(HostTensor::filled(c.dtype, {c.B, c.S, c.v_hidden}));
    // A past always brings a present output with it, even when the configuration does not ask for
    // one. Its last axis is H for keys and values alike, so it fits only when q_hidden equals
    // v_hidden.
    if (c.present || c.P) out.push_back(HostTensor::filled(c.dtype, {2, c.B, c.N, T, H}));

    // With 9 columns and 2 heads, H is cut to 4 and column 8 would land in head 2, outside the
    // reference buffers, so the projection below must not run.
    if (c.q_hidden % c.N != 0 || c.v_hidden % c.N != 0) return;  // refused before it runs
    // The projection in double, head-major, after the past rows.
    ref.B = c.B, ref.N = c.N, ref.S = c.S, ref.T = T, ref.H = H, ref.Dv = Hv;
    ref.q.resize(c.B * c.N * c.S * H);
    ref.k.resize(c.B * c.N * T * H);
    ref.v.resize(c.B * c.N * T * Hv);
    // The past rows come first along T and the projected rows follow from row P on. The first half
    // of `past` holds keys and the second half values, hence the factors 0 and 1 on the leading
    // axis.
    for (uint64_t b = 0; b < c.B; ++b) {
      for (uint64_t n = 0; n < c.N; ++n) {
        for (uint64_t t = 0; t < c.P; ++t) {
          for (uint64_t h = 0; h < H; ++h) {
            ref.k[((b * c.N + n) * T + t) * H + h] = past[(((0 * c.B + b) * c.N + n) * c.P + t) * H + h];
            ref.v[((b * c.N + n) * T + t) * Hv + h] = past[(((1 * c.B + b) * c.N + n) * c.P + t) * H + h];
          }
        }
      }
      for (uint64_t s = 0; s < c.S; ++s) {
        for (uint64_t col = 0; col < C; ++col) {
          // The sum runs in double and is rounded to f32 once, so the reference attention starts
          // from f32 rows without the rounding of each partial sum.
          double y = bias[col];
          for (uint64_t i = 0; i < c.D_in; ++i) y += static_cast<double>(x[(b * c.S + s) * c.D_in + i]) * w[i * C + col];
          const auto f = static_cast<float>(y);
          // Columns are split into queries, keys and values, then into heads. With q_hidden 8 and
          // H 4, column 13 is key column 5, which is element 1 of head 1. Queries have no past, so
          // their row is s, while keys and values go to row P + s.
          if (col < c.q_hidden) {
            ref.q[((b * c.N + col / H) * c.S + s) * H + col % H] = f;
          } else if (col < 2 * c.q_hidden) {
            const uint64_t k = col - c.q_hidden;
            ref.k[((b * c.N + k / H) * T + c.P + s) * H + k % H] = f;
          } else {
            const uint64_t v = col - 2 * c.q_hidden;
            ref.v[((b * c.N + v / Hv) * T + c.P + s) * Hv + v % Hv] = f;
          }
        }
      }
    }
    // Must match the kernel's default when the node carries no `scale`: heads of size 4 give 0.5.
    ref.scale = c.scale ? *c.scale : 1.0 / std::sqrt(static_cast<double>(H));
    // These callbacks hold `this`, so an Exec has to stay where it was built: a copy's reference
    // would still read the mask and bias of the original.
    ref.extra = [this](uint64_t b, uint64_t n, uint64_t s, uint64_t t) { return extra(b, n, s, t); };
    // Query s sees the whole past and the new keys up to itself: with P = 4, row 0 sees keys 0 to
    // 4. For a single query the last key is already t = P, so the boundary would hide nothing and
    // is left out.
    if (c.unidirectional && c.S >= 2) ref.visible = [this](uint64_t, uint64_t s, uint64_t t) { return t <= s + c.P; };
  }

  // Tells whether mask_index hides key t from query s of batch b. Lengths and flags run over T and
  // thus cover the past keys too.
  bool masked(uint64_t b, uint64_t s, uint64_t t) const {
    if (c.mask == "b") return t >= static_cast<uint64_t>(mask[b]);
    if (c.mask == "3b2") return t >= static_cast<uint64_t>(mask[b]);  // the starts are not read
    // The ends fill the first B values and the starts the next B. With ends 3 and 5 and starts of
    // 1, batch 0 keeps keys 1 and 2 and batch 1 keeps keys 1 to 4.
    if (c.mask == "2b") return t >= static_cast<uint64_t>(mask[b]) || t < static_cast<uint64_t>(mask[c.B + b]);
    if (c.mask == "bt") return mask[b * T + t] <= 0;
    if (c.mask == "bst") return mask[(b * c.S + s) * T + t] <= 0;
    return false;  // none, and [B, 1]
  }

  // What is added to the scaled score of a key. A masked key gets kFilter and stays in the
  // softmax, unlike the causal boundary, which goes through `visible`; mask and attention bias add
  // up when both are given.
  double extra(uint64_t b, uint64_t n, uint64_t s, uint64_t t) const {
    double x = masked(b, s, t) ? kFilter : 0.0;
    if (!attn_bias.empty()) {
      // An axis of size 1 is read at index 0, and the stride over heads shrinks to 1 with it.
      const uint64_t bb = c.attn_bias[0] == 'b' ? b : 0, hb = c.attn_bias[1] == 'n' ? n : 0;
      const uint64_t heads = c.attn_bias[1] == 'n' ? c.N : 1;
      x += attn_bias[((bb * heads + hb) * c.S + s) * T + t];
    }
    return x;
  }

  // The sizes are written out when values differ in width or a test asks for them; otherwise the
  // kernel has to take the split from the weight's columns, a third for each part.
  tarnel_ir::Node node() const {
    tarnel_ir::Node n("Attention", {}, {});
    n.domain = "com.microsoft";
    n.attributes.emplace("num_heads", Attribute::Int(static_cast<int64_t>(c.N)));
    if (c.unidirectional) n.attributes.emplace("unidirectional", Attribute::Int(1));
    if (c.scale) n.attributes.emplace("scale", Attribute::Float(*c.scale));
    if (c.sizes_attr || c.v_hidden != c.q_hidden) {
      n.attributes.emplace("qkv_hidden_sizes", Attribute::Ints({static_cast<int64_t>(c.q_hidden),
                                                                static_cast<int64_t>(c.q_hidden),
                                                                static_cast<int64_t>(c.v_hidden)}));
    }
    return n;
  }

  // Gives "ok" or the error text, whether the attributes or the run refuse, so a test can compare
  // one string in both situations.
  std::string execute() {
    auto k = msft::attributes_from_node(node());
    if (!k) return k.error().message();
    // Marks input 1, the weight, as constant; input 0 stays variable.
    if (c.constant_weights) k->set_constant_inputs({false, true});
    // Trailing absent inputs are cut off, as a node would omit them, while gaps before the last
    // given input are passed as null.
    size_t count = given.size();
    while (count > 0 && !given[count - 1]) --count;
    std::vector<const HostTensor*> ins;
    for (size_t i = 0; i < count; ++i) ins.push_back(given[i] ? &in[i] : nullptr);
    std::vector<HostTensor*> outs;
    for (HostTensor& t : out) outs.push_back(&t);
    return tarnel_test::run_kernel(*k, ins, outs);
  }
};

// The claim check and the factory must agree: a node that is claimed but cannot be created, or the
// reverse, fails here.
TEST(ContribAttentionTest, AttributesAndTheClaimCheck) {
  const std::string pre = exec_error("Attention: ");
  struct AttrCase {
    const char* what;
    std::vector<std::pair<const char*, Attribute>> attrs;
    std::string error;
  };
  // An empty error means the node is accepted. The last row shows that `qkv_hidden_sizes` given as
  // a float is not refused.
  const AttrCase cases[] = {
      {"heads", {{"num_heads", Attribute::Int(2)}}, ""},
      {"no heads", {}, pre + "missing required `num_heads` attribute"},
      {"negative heads", {{"num_heads", Attribute::Int(-1)}}, pre + "num_heads must be > 0, got -1"},
      {"rotary", {{"num_heads", Attribute::Int(2)}, {"do_rotary", Attribute::Int(1)}},
       pre + "`do_rotary` is not supported (fuse MHA + RotaryEmbedding instead, as ORT's CPU kernel requires)"},
      {"shared buffer", {{"num_heads", Attribute::Int(2)}, {"past_present_share_buffer", Attribute::Int(1)}},
       pre + "`past_present_share_buffer` (DecoderMaskedMHA buffer sharing) is not supported"},
      {"two sizes", {{"num_heads", Attribute::Int(2)}, {"qkv_hidden_sizes", Attribute::Ints({8, 8})}},
       pre + "qkv_hidden_sizes must have 3 elements, got 2"},
      {"size not divisible", {{"num_heads", Attribute::Int(2)}, {"qkv_hidden_sizes", Attribute::Ints({8, 8, 5})}},
       pre + "qkv_hidden_sizes element 5 must be > 0 and divisible by num_heads 2"},
      {"q apart from k", {{"num_heads", Attribute::Int(2)}, {"qkv_hidden_sizes", Attribute::Ints({8, 4, 4})}},
       pre + "qkv_hidden_sizes[0] (q_hidden) must equal qkv_hidden_sizes[1] (k_hidden)"},
      {"sizes as floats", {{"num_heads", Attribute::Int(2)}, {"qkv_hidden_sizes", Attribute::Float(1)}}, ""},
  };
  const DataType types[] = {DataType::Float32, DataType::Float32};
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.what);
    tarnel_ir::Node n("Attention", {}, {});
    for (const auto& [k, v] : c.attrs) n.attributes.emplace(k, v);
    EXPECT_EQ(msft::unsupported_reason(n, types).value_or(""), c.error);
    EXPECT_EQ(msft::MsftAttentionFactory().create(n, {}).has_value(), c.error.empty());
  }
  tarnel_ir::Node n("Attention", {}, {});
  n.attributes.emplace("num_heads", Attribute::Int(2));
  const DataType f64[] = {DataType::Float64, DataType::Float64};
  EXPECT_EQ(msft::unsupported_reason(n, f64).value_or(""), pre + "input dtype Float64 not supported (f32 kernel)");
  const tarnel_ir::ValueId v(1);
  // The value's id is of no interest, just which slots are filled: index 6 is the seventh input,
  // with the three before it left out.
  n.inputs = {v, v, v, std::nullopt, std::nullopt, std::nullopt, v};
  EXPECT_EQ(msft::unsupported_reason(n, types).value_or(""),
            pre + "the `past_sequence_length` input (past_present_share_buffer) is not supported");
  // A present output that execution would refuse, and the same with a past.
  n.attributes.emplace("qkv_hidden_sizes", Attribute::Ints({8, 8, 4}));
  n.inputs = {v, v, v};
  n.outputs = {v, v};
  EXPECT_EQ(msft::unsupported_reason(n, types).value_or(""),
            pre + "the present output requires q_hidden == v_hidden, got q_hidden 8 and v_hidden 4");
  // The same sizes of 8 and 4 are accepted once the present output is gone, so the refusal depends
  // on that output and not on the sizes alone.
  n.outputs = {v};
  EXPECT_EQ(msft::unsupported_reason(n, types), std::nullopt);
}

TEST(ContribAttentionTest, BadInputsGiveTheirMessages) {
  const std::string pre = exec_error("Attention: ");
  struct BadCase {
    const char* what;
    Config s;
    std::function<void(Exec&)> spoil;
    std::string error;
  };
  // Changes the shape and strides but not the stored data. The shapes used below need no more
  // elements than the buffer holds, and a new one should keep to that.
  auto reshape = [](HostTensor& t, std::vector<uint64_t> dims) {
    t.spec.dims = dims;
    t.spec.strides = tarnel_test::row_major_strides(dims);
  };
  // Each row spoils one thing in a run that would otherwise pass, so its message comes from the
  // check it names. 22 columns fail the split into thirds; 21 would pass it, and with the sizes
  // given they fail against the sum 8 + 8 + 8 = 24 instead.
  const BadCase cases[] = {
      {"input rank 2", Config{}, [&](Exec& r) { reshape(r.in[0], {4, 6}); },
       pre + "input must be rank 3 (B, S, input_hidden), got rank 2"},
      {"weights rank 3", Config{}, [&](Exec& r) { reshape(r.in[1], {6, 4, 6}); },
       pre + "weights must be a present rank-2 tensor (input_hidden, q_hidden + k_hidden + v_hidden)"},
      {"int weights", Config{}, [](Exec& r) { r.in[1] = HostTensor::filled(DataType::Int32, {6, 24}); },
       pre + "weights dtype Int32 not supported (f32 kernel)"},
      {"weights rows", Config{}, [&](Exec& r) { reshape(r.in[1], {4, 24}); },
       pre + "weights dim 0 (4) must equal input hidden size 6"},
      {"weights not in thirds", Config{}, [&](Exec& r) { reshape(r.in[1], {6, 22}); },
       pre + "weights dim 1 (22) is not divisible by 3; supply qkv_hidden_sizes for asymmetric Q/K/V"},
      {"sizes against weights", Config{.sizes_attr = true}, [&](Exec& r) { reshape(r.in[1], {6, 21}); },
       pre + "qkv_hidden_sizes sum (24) must equal weights dim 1 (21)"},
      {"heads do not divide", Config{.q_hidden = 9, .v_hidden = 9}, [](Exec&) {},
       pre + "q_hidden 9 and v_hidden 9 must both be divisible by num_heads 2"},
      {"no bias", Config{}, [](Exec& r) { r.given[2] = false; }, pre + "the projection `bias` input is required"},
      {"bias length", Config{}, [&](Exec& r) { reshape(r.in[2], {20}); },
       pre + "bias length 20 must equal weights dim 1 (24)"},
      // present holds K and V under one head size: with V's narrower and no
      // past to refuse it, it could not be filled.
      {"present of unequal heads", Config{.v_hidden = 4, .present = true}, [](Exec&) {},
       pre + "the present output requires q_hidden == v_hidden, got q_hidden 8 and v_hidden 4"},
      {"past with attention bias", Config{.P = 2, .attn_bias = "bn"}, [](Exec&) {},
       pre + "`past` and `attention_bias` cannot both be provided (matching ORT)"},
      {"past with unequal heads", Config{.v_hidden = 4, .P = 2}, [](Exec&) {},
       pre + "`past` state requires q_hidden == v_hidden"},
      {"past rank 4", Config{.P = 2}, [&](Exec& r) { reshape(r.in[4], {2, 1, 2, 8}); },
       pre + "past must be rank 5 (2, B, N, P, H), got shape [2, 1, 2, 8]"},
      {"past heads", Config{.P = 2}, [&](Exec& r) { reshape(r.in[4], {2, 1, 1, 4, 4}); },
       pre + "past shape (2, 1, 1, 4, 4) incompatible with (2, B=1, N=2, P, H=4)"},
      {"mask shape", Config{.mask = "b"}, [](Exec& r) { r.in[3] = HostTensor::filled(DataType::Int32, {1, 2, 3, 4}); },
       pre + "unsupported mask_index shape [1, 2, 3, 4] for batch=1, q_seq=4, total_seq=4 (expected (B,), (2B), "
             "(3B+2), (B, T) or (B, S, T); 4D Megatron masks are not supported on CPU)"},
      {"attention bias shape", Config{.attn_bias = "bn"}, [&](Exec& r) { reshape(r.in[5], {1, 2, 4, 3}); },
       pre + "attention_bias shape [1, 2, 4, 3] incompatible with (B|1=1, N|1=2, S=4, T=4)"},
      {"eight inputs", Config{}, [](Exec& r) {
         // Both vectors grow together, since execute() walks `given` and indexes `in` with it. The
         // last slot being given keeps the count at 8 despite the gaps before it.
         r.in.resize(8, HostTensor::of<float>({1}, {0.0f}));
         r.given.resize(8, true);
       },
       pre + "expected 2..=7 inputs, got 8"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Exec r(c.s);
    c.spoil(r);
    EXPECT_EQ(r.execute(), c.error);
  }
}

TEST(ContribAttentionTest, ResultsMatchTheReference) {
  struct Case {
    const char* what;
    Config s;
  };
  // Rows with a past or a present keep q_hidden equal to v_hidden, because the check of the
  // present below relies on it.
  const Case cases[] = {
      {"plain", Config{}},
      {"two batches, wider", Config{.B = 2, .N = 4, .S = 5, .D_in = 12, .q_hidden = 16, .v_hidden = 16}},
      {"value hidden apart", Config{.S = 3, .v_hidden = 4}},
      {"past, causal", Config{.B = 2, .S = 3, .P = 4, .unidirectional = true}},
      {"decode step: no causal boundary", Config{.S = 1, .P = 5, .unidirectional = true}},
      {"present without a past", Config{.S = 3, .unidirectional = true, .present = true}},
      {"valid lengths", Config{.B = 2, .mask = "b"}},
      {"key flags", Config{.B = 2, .S = 3, .P = 2, .mask = "bt"}},
      {"query-key flags", Config{.B = 2, .mask = "bst"}},
      {"ends and starts (2B)", Config{.B = 2, .S = 5, .mask = "2b"}},
      {"(3B + 2): the ends only", Config{.B = 2, .S = 5, .mask = "3b2"}},
      {"[B, 1]: no masking", Config{.B = 2, .mask = "b1"}},
      {"attention bias, scale", Config{.B = 2, .attn_bias = "b1", .scale = 0.4f}},
      {"attention bias with mask", Config{.B = 2, .mask = "bt", .attn_bias = "1n"}},
      {"parallel rows", Config{.B = 2, .N = 4, .S = 140, .D_in = 40, .q_hidden = 128, .v_hidden = 128}},
      {"constant weights, kept transposed",
       Config{.B = 2, .N = 4, .S = 70, .D_in = 40, .q_hidden = 128, .v_hidden = 64, .mask = "b",
              .constant_weights = true}},
      {"float16", Config{.S = 3, .P = 2, .unidirectional = true, .dtype = DataType::Float16}},
      {"float16, projected rows read where they lie", Config{.S = 12, .mask = "bt", .dtype = DataType::Float16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec r(c.s);
    // A refused run leaves nothing to compare, so the test stops here.
    ASSERT_EQ(r.execute(), "ok");
    // Float16 runs get a wider tolerance, as operands and results both pass through the half
    // format.
    const double tol = c.s.dtype == DataType::Float16 ? 4e-3 : 3e-5;
    attention_test::expect_near_all(head_major_test::read_floats(r.out[0]).data(),
                                    head_major_test::reference_bsnh(r.ref), tol, "output");
    if (r.out.size() > 1) {
      // The present is the reference keys followed by the reference values, past rows included.
      // Appending them flat matches [2, B, N, T, H] because both halves have the same head size
      // here; masks must leave these rows untouched.
      std::vector<double> present(r.ref.k.begin(), r.ref.k.end());
      present.insert(present.end(), r.ref.v.begin(), r.ref.v.end());
      attention_test::expect_near_all(head_major_test::read_floats(r.out[1]).data(), present, tol, "present");
    }
  }
}

// A constant weight is projected from a copy laid out once; the results are
// those of the weight read on every call, bit for bit, with and without a
// column count the copy's panels divide.
TEST(ContribAttentionTest, ConstantWeightsGiveTheBitsOfWeightsReadEachCall) {
  // With queries and keys at 128 columns each, the weight has 320 columns in the first round and
  // 292 in the second, and the heads of the values are 16 and 9 wide.
  for (const uint64_t v_hidden : {64u, 36u}) {
    SCOPED_TRACE(v_hidden);
    Config s{.B = 2, .N = 4, .S = 70, .D_in = 40, .q_hidden = 128, .v_hidden = v_hidden, .mask = "b"};
    // Both runs draw the same operands from the fixed seeds, so the constant flag is the one
    // difference between them.
    Exec each(s);
    s.constant_weights = true;
    Exec kept(s);
    ASSERT_EQ(each.execute(), "ok");
    ASSERT_EQ(kept.execute(), "ok");
    EXPECT_TRUE(attention_test::same_bits(head_major_test::read_floats(kept.out[0]),
                                          head_major_test::read_floats(each.out[0])));
  }
}

// Whether the projected rows are brought head-major (a present asked for) or
// read where they lie changes no bit of the output.
TEST(ContribAttentionTest, ThePresentChangesNoBitOfTheOutput) {
  // One case is causal with valid lengths over several heads and batches, the other a longer
  // sequence with an attention bias per head.
  const Config cases[] = {
      {.B = 2, .N = 4, .S = 30, .D_in = 40, .q_hidden = 64, .v_hidden = 64, .unidirectional = true, .mask = "b"},
      {.S = 90, .D_in = 16, .q_hidden = 32, .v_hidden = 32, .attn_bias = "bn"},
  };
  for (const Config& c : cases) {
    Config with = c;
    with.present = true;
    // Asking for the present draws no random values, so both runs see identical inputs and differ
    // in the second output alone.
    Exec copied(with), read(c);
    ASSERT_EQ(copied.execute(), "ok");
    ASSERT_EQ(read.execute(), "ok");
    EXPECT_TRUE(attention_test::same_bits(copied.out[0].values<float>(), read.out[0].values<float>()));
  }
}

}  // namespace contrib_attention_test
