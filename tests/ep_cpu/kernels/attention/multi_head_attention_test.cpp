// MultiHeadAttention as a kernel: attributes and claim, the messages of bad
// inputs, results against the double reference over layouts, bias, caches,
// every key padding mask form, attention biases and the causal boundary, and
// the score output.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "ep_cpu/kernels/attention/multi_head_attention.h"
#include "head_major_test_util.h"

namespace multi_head_attention_test {

namespace mha = tarnel_ep_cpu::kernels::multi_head_attention;
using head_major_test::BatchRef;
using head_major_test::stored;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

// One test case, from which Exec derives the shapes of its tensors. The designated initializers of
// the cases below must name fields in the order they are declared here. The defaults give one
// batch of 3 queries and 3 keys with hidden size N x H = 8.
struct Config {
  // L counts the new key and value rows and P the cached rows before them, so scores span T = P +
  // L keys. Dv may differ from H, since value heads need not be as wide as query and key heads.
  uint64_t B = 1, N = 2, S = 3, L = 3, H = 4, Dv = 4, P = 0;
  bool kv4 = false, bias = false, unidirectional = false, scores = false, presents = true;
  std::string mask = {};       // "", "b", "bt", "bst", "3b2"
  std::string attn_bias = {};  // "", "bn", "1n", "b1"
  // Left empty, the node gets no scale attribute and the reference takes 1 / sqrt(H).
  std::optional<float> scale = {};
  DataType dtype = DataType::Float32;
};

using head_major_test::kFilter;

// The mask values of each form: every batch keeps some keys.
std::vector<int64_t> mask_values(const Config& c, uint64_t T) {
  // An empty mask form falls through all branches and gives an empty vector.
  std::vector<int64_t> v;
  if (c.mask == "b") {
    // Each batch has its own length: with T = 6 and B = 2 they are 5 and 4. T must be greater than
    // B, or the last batch would keep no key.
    for (uint64_t b = 0; b < c.B; ++b) v.push_back(static_cast<int64_t>(T) - 1 - static_cast<int64_t>(b));
  } else if (c.mask == "3b2") {
    // Ends 4 and T, starts 1 and 0.
    for (uint64_t b = 0; b < c.B; ++b) v.push_back(b == 0 ? 4 : static_cast<int64_t>(T));
    // Batch 0 gets start 1, yet key_masked leaves its key 0 visible. A kernel that did read the
    // starts would therefore differ from the reference. With B = 2, S = 3 and T = 7 the whole
    // vector is 4, 7, 1, 0, 0, 0, 3, 7, which is 3B + 2 = 8 values.
    for (uint64_t b = 0; b < c.B; ++b) v.push_back(b == 0 ? 1 : 0);
    // The last B + 2 values (query starts, lengths) are not read.
    for (uint64_t b = 0; b < c.B; ++b) v.push_back(0);
    v.push_back(static_cast<int64_t>(c.S));
    v.push_back(static_cast<int64_t>(T));
  } else if (c.mask == "bt") {
    // The comparison is pushed as 0 or 1. Batch 0 loses keys 1, 4, 7 and batch 1 loses keys 0, 3,
    // 6, so a kernel that used one batch's flags for another would show up.
    for (uint64_t b = 0; b < c.B; ++b)
      for (uint64_t t = 0; t < T; ++t) v.push_back((t + b) % 3 != 1);
  } else if (c.mask == "bst") {
    // The pattern also shifts with the query: in batch 0, query 0 loses keys 1 and 4 while query 1
    // loses keys 0 and 3. With T of at least 3 every row keeps a key.
    for (uint64_t b = 0; b < c.B; ++b)
      for (uint64_t s = 0; s < c.S; ++s)
        for (uint64_t t = 0; t < T; ++t) v.push_back((t + s + b) % 3 != 1);
  }
  return v;
}

// The reference's reading of the vector from mask_values. For "b" and "3b2", m[b] is the end of
// the kept keys and must not be negative, because it is cast to unsigned. For the flag forms a
// value of zero or less masks the key.
bool key_masked(const Config& c, const std::vector<int64_t>& m, uint64_t T, uint64_t b, uint64_t s, uint64_t t) {
  if (c.mask == "b") return t >= static_cast<uint64_t>(m[b]);
  if (c.mask == "3b2") return t >= static_cast<uint64_t>(m[b]);  // the starts are not read
  if (c.mask == "bt") return m[b * T + t] <= 0;
  if (c.mask == "bst") return m[(b * c.S + s) * T + t] <= 0;
  return false;
}

// Holds the tensors of one kernel run together with the reference for it. Tests build it from a
// Config, may spoil `in`, `given` or `out`, then call execute and compare `out` with `ref`. The
// functions in `ref` capture `this`, so a copied or moved Exec would carry functions that still
// point at the old object.
struct Exec {
  Config c;
  uint64_t T = 0;
  std::vector<HostTensor> in;
  // Tells which slots of `in` are real inputs. Clearing a flag withdraws an input without touching
  // its tensor.
  std::vector<bool> given;
  std::vector<HostTensor> out;
  // Filled once in the constructor, so later changes to `in` do not reach it.
  // PaddedValueRowsNeverReachTheOutput relies on that.
  BatchRef ref;
  // This and `mask` are members, not constructor locals, because extra() reads them when the
  // reference runs, after the constructor has returned.
  std::vector<float> attn_bias;
  std::vector<int64_t> mask;

  // The order matters: values are drawn, then stored, then copied into the reference. For Float16,
  // stored() rounds the vectors in place, so a reference filled earlier would hold values the
  // kernel never saw.
  explicit Exec(const Config& s) : c(s) {
    T = c.P + c.L;
    const uint64_t hid = c.N * c.H, vhid = c.N * c.Dv;
    // Every draw takes the next seed, so tensors differ from each other while equal shapes give
    // equal values in every Exec. Tests that compare two runs depend on this. The bias is drawn
    // even when it is not used, which keeps the seeds of the later tensors the same.
    uint32_t seed = 7;
    auto floats = [&](size_t n) { return attention_test::random_floats(n, seed++); };
    std::vector<float> query = floats(c.B * c.S * hid), key = floats(c.B * c.L * hid),
                       value = floats(c.B * c.L * vhid), bias = floats(2 * hid + vhid);
    std::vector<float> past_key = floats(c.B * c.N * c.P * c.H), past_value = floats(c.B * c.N * c.P * c.Dv);
    auto placeholder = [] { return HostTensor::of<float>({1}, {0.0f}); };
    // Slots follow the node's input order: query, key, value, bias, mask, attention bias, past
    // key, past value. A placeholder left in a slot is not passed on, since execute sends a null
    // pointer for it.
    in.assign(8, placeholder());
    given.assign(8, false);
    auto put = [&](size_t i, HostTensor t) {
      in[i] = std::move(t);
      given[i] = true;
    };
    put(0, stored({c.B, c.S, hid}, query, c.dtype));
    put(1, stored(c.kv4 ? std::vector<uint64_t>{c.B, c.N, c.L, c.H} : std::vector<uint64_t>{c.B, c.L, hid}, key, c.dtype));
    put(2, stored(c.kv4 ? std::vector<uint64_t>{c.B, c.N, c.L, c.Dv} : std::vector<uint64_t>{c.B, c.L, vhid}, value,
                  c.dtype));
    // One vector holds three parts, for query, key and value, at offsets 0, hid and 2 * hid. The
    // default sizes give 8 + 8 + 8 = 24 values.
    if (c.bias) put(3, stored({2 * hid + vhid}, bias, c.dtype));
    if (!c.mask.empty()) {
      mask = mask_values(c, T);
      // The kernel gets no name for the form, so these dims must be enough to tell the forms
      // apart.
      std::vector<uint64_t> dims = c.mask == "b" ? std::vector<uint64_t>{c.B}
                                   : c.mask == "3b2" ? std::vector<uint64_t>{3 * c.B + 2}
                                   : c.mask == "bt"  ? std::vector<uint64_t>{c.B, T}
                                                     : std::vector<uint64_t>{c.B, c.S, T};
      put(4, HostTensor::of<int64_t>(dims, mask));
    }
    if (!c.attn_bias.empty()) {
      // The first letter selects the batch dimension and the second the head dimension, where '1'
      // stands for a broadcast size of 1. So "b1" gives [B, 1, S, T].
      const uint64_t bb = c.attn_bias[0] == 'b' ? c.B : 1, hb = c.attn_bias[1] == 'n' ? c.N : 1;
      attn_bias = floats(bb * hb * c.S * T);
      put(5, stored({bb, hb, c.S, T}, attn_bias, c.dtype));
    }
    if (c.P) {
      // Past rows are head-major even when the new key and value come as rank 3.
      put(6, stored({c.B, c.N, c.P, c.H}, past_key, c.dtype));
      put(7, stored({c.B, c.N, c.P, c.Dv}, past_value, c.dtype));
    }
    // The order here is the order of the node's outputs.
    out.push_back(HostTensor::filled(c.dtype, {c.B, c.S, vhid}));
    if (c.presents) {
      out.push_back(HostTensor::filled(c.dtype, {c.B, c.N, T, c.H}));
      out.push_back(HostTensor::filled(c.dtype, {c.B, c.N, T, c.Dv}));
    }
    // The scores are Float32 whatever the element type of the operands. They land at index 3 only
    // if both presents were pushed before, so a Config that asks for scores must keep `presents`
    // set.
    if (c.scores) out.push_back(HostTensor::filled(DataType::Float32, {c.B, c.N, c.S, T}));

    // The reference operands, head-major, from the values the tensors hold.
    ref.B = c.B, ref.N = c.N, ref.S = c.S, ref.T = T, ref.H = c.H, ref.Dv = c.Dv;
    ref.q.resize(c.B * c.N * c.S * c.H);
    ref.k.resize(c.B * c.N * T * c.H);
    ref.v.resize(c.B * c.N * T * c.Dv);
    for (uint64_t b = 0; b < c.B; ++b) {
      for (uint64_t n = 0; n < c.N; ++n) {
        // Moves the head dimension in front of the sequence. With N = 2, H = 4 and S = 3, head 1
        // of query 0 starts at element 4 of the query tensor and at element 12 of ref.q. The bias
        // is added here because the reference knows nothing of it.
        for (uint64_t s = 0; s < c.S; ++s)
          for (uint64_t h = 0; h < c.H; ++h)
            ref.q[((b * c.N + n) * c.S + s) * c.H + h] =
                query[(b * c.S + s) * hid + n * c.H + h] + (c.bias ? bias[n * c.H + h] : 0.0f);
        // Cached rows come first, then the L new ones, so the new row is t - P: with P = 4, key 5
        // is new row 1. The subtraction cannot wrap, as those branches run only for t >= P.
        for (uint64_t t = 0; t < T; ++t) {
          for (uint64_t h = 0; h < c.H; ++h) {
            float x;
            if (t < c.P) {
              // No bias is added to a cached row, even when the node has one.
              x = past_key[((b * c.N + n) * c.P + t) * c.H + h];
            } else if (c.kv4) {
              // Rank-4 keys are already split into heads and also take no bias. Only the query
              // part of the bias then has an effect.
              x = key[((b * c.N + n) * c.L + t - c.P) * c.H + h];
            } else {
              x = key[(b * c.L + t - c.P) * hid + n * c.H + h] + (c.bias ? bias[hid + n * c.H + h] : 0.0f);
            }
            ref.k[((b * c.N + n) * T + t) * c.H + h] = x;
          }
          for (uint64_t h = 0; h < c.Dv; ++h) {
            float x;
            if (t < c.P) {
              x = past_value[((b * c.N + n) * c.P + t) * c.Dv + h];
            } else if (c.kv4) {
              x = value[((b * c.N + n) * c.L + t - c.P) * c.Dv + h];
            } else {
              // The value part of the bias starts after the query and key parts, at 2 * hid, and
              // each head takes Dv entries of it.
              x = value[(b * c.L + t - c.P) * vhid + n * c.Dv + h] + (c.bias ? bias[2 * hid + n * c.Dv + h] : 0.0f);
            }
            ref.v[((b * c.N + n) * T + t) * c.Dv + h] = x;
          }
        }
      }
    }
    // The default for H = 4 is 0.5, the factor the score test below writes out by hand.
    ref.scale = c.scale ? *c.scale : 1.0 / std::sqrt(static_cast<double>(c.H));
    ref.extra = [this](uint64_t b, uint64_t n, uint64_t s, uint64_t t) { return extra(b, n, s, t); };
    // Query s sees the whole cache and the new keys up to its own position: with P = 4, query 0
    // sees keys 0 to 4. A single query gets no boundary, so `visible` stays empty and the
    // reference drops no key.
    if (c.unidirectional && c.S >= 2) ref.visible = [this](uint64_t, uint64_t s, uint64_t t) { return t <= s + c.P; };
  }

  // What is added to the scaled dot product of one score: the attention bias, then the filter for
  // a masked key. A masked key is thus pushed down by 10000 and not removed, unlike a key that
  // `visible` drops.
  double extra(uint64_t b, uint64_t n, uint64_t s, uint64_t t) const {
    double x = 0;
    if (!attn_bias.empty()) {
      // A broadcast dimension is always read at index 0, and `heads` must be the stored size of
      // the head dimension. Using N for a "b1" bias would step past the right batch.
      const uint64_t bb = c.attn_bias[0] == 'b' ? b : 0, hb = c.attn_bias[1] == 'n' ? n : 0;
      const uint64_t heads = c.attn_bias[1] == 'n' ? c.N : 1;
      x += attn_bias[((bb * heads + hb) * c.S + s) * T + t];
    }
    if (key_masked(c, mask, T, b, s, t)) x += kFilter;
    return x;
  }

  // Carries attributes only. The tensors go to the kernel separately in execute, so the node lists
  // no inputs or outputs.
  tarnel_ir::Node node() const {
    tarnel_ir::Node n("MultiHeadAttention", {}, {});
    n.domain = "com.microsoft";
    n.attributes.emplace("num_heads", Attribute::Int(static_cast<int64_t>(c.N)));
    if (c.unidirectional) n.attributes.emplace("unidirectional", Attribute::Int(1));
    if (c.scale) n.attributes.emplace("scale", Attribute::Float(*c.scale));
    return n;
  }

  // Returns "ok" on success and the error message otherwise, so a test can compare one string for
  // both. Attributes the kernel refuses end the run before any tensor is passed.
  std::string execute() {
    auto k = mha::attributes_from_node(node());
    if (!k) return k.error().message();
    // The node's inputs end at the last one given.
    size_t count = given.size();
    while (count > 0 && !given[count - 1]) --count;
    // A gap before the last given input becomes a null pointer, while inputs after it are left
    // off. In the "no value" case the bias is still given, so the list has 4 entries with a null
    // third one. Without the bias it would end after 2.
    std::vector<const HostTensor*> ins;
    for (size_t i = 0; i < count; ++i) ins.push_back(given[i] ? &in[i] : nullptr);
    std::vector<HostTensor*> outs;
    for (HostTensor& t : out) outs.push_back(&t);
    return tarnel_test::run_kernel(*k, ins, outs);
  }
};

TEST(MultiHeadAttentionTest, AttributesAndTheClaimCheck) {
  const std::string pre = exec_error("MultiHeadAttention: ");
  // An empty `heads` leaves the attribute out, and an empty `error` means the node must be
  // accepted.
  struct AttrCase {
    const char* what;
    std::optional<Attribute> heads;
    std::string error;
  };
  const AttrCase cases[] = {
      {"four heads", Attribute::Int(4), ""},
      {"missing", std::nullopt, pre + "missing required `num_heads` attribute"},
      {"as float", Attribute::Float(4), pre + "missing required `num_heads` attribute"},
      {"zero", Attribute::Int(0), pre + "num_heads must be > 0, got 0"},
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.what);
    tarnel_ir::Node n("MultiHeadAttention", {}, {});
    if (c.heads) n.attributes.emplace("num_heads", *c.heads);
    EXPECT_EQ(mha::unsupported_reason(n).value_or(""), c.error);
    // The factory must agree with the claim check: it creates a kernel exactly when no reason
    // against the node was reported.
    EXPECT_EQ(mha::MultiHeadAttentionFactory().create(n, {}).has_value(), c.error.empty());
  }
  // What the node's inputs show the kernel would refuse stays with the host.
  tarnel_ir::Node n("MultiHeadAttention", {}, {});
  n.attributes.emplace("num_heads", Attribute::Int(2));
  const tarnel_ir::ValueId v(1);
  n.inputs = {v, v, v};
  const DataType f32[] = {DataType::Float32, DataType::Float32, DataType::Float32};
  const DataType f64[] = {DataType::Float32, DataType::Float64, DataType::Float32};
  using Dims = std::vector<tarnel_ir::Dim>;
  // All sizes are 4, so the shapes below differ in rank alone.
  const Dims r3(3, tarnel_ir::Dim::Static(4)), r4(4, tarnel_ir::Dim::Static(4)), r5(5, tarnel_ir::Dim::Static(4));
  const std::vector<Dims> bsh = {r3, r3, r3}, bnsh = {r3, r4, r4}, packed = {r5, r3, r3}, mixed = {r3, r3, r4};
  EXPECT_EQ(mha::unsupported_input_reason(n, bsh, f32), std::nullopt);
  EXPECT_EQ(mha::unsupported_input_reason(n, bnsh, f32), std::nullopt);
  EXPECT_EQ(mha::unsupported_input_reason(n, {}, f32), std::nullopt);  // shapes unknown
  EXPECT_EQ(mha::unsupported_input_reason(n, bsh, f64).value_or(""),
            pre + "key dtype Float64 not supported (f32 kernel)");
  EXPECT_EQ(mha::unsupported_input_reason(n, packed, f32).value_or(""),
            pre + "query must be rank 3 (B, S, hidden); packed-QKV layouts (rank 5) are unsupported");
  EXPECT_EQ(mha::unsupported_input_reason(n, mixed, f32).value_or(""),
            pre + "key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, head_size), got key rank "
                  "3, value rank 4");
  // The shapes still describe three inputs here. The refusal has to come from the node's own list,
  // which now ends after the key.
  n.inputs = {v, v};
  EXPECT_EQ(mha::unsupported_input_reason(n, bsh, f32).value_or(""),
            pre + "separate key and value inputs are required (packed QKV/KV is unsupported)");
  // Only the ninth entry is new compared with the accepted node. The five between are present but
  // empty, which must not count as inputs.
  n.inputs = {v, v, v, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, v};
  EXPECT_EQ(mha::unsupported_input_reason(n, bsh, f32).value_or(""),
            pre + "the `past_sequence_length` input (DecoderMaskedMHA) is not supported");
}

TEST(MultiHeadAttentionTest, BadInputsGiveTheirMessages) {
  const std::string pre = exec_error("MultiHeadAttention: ");
  struct BadCase {
    const char* what;
    Config s;
    // Breaks one thing in an Exec that was valid when built, so the expected message has a single
    // cause.
    std::function<void(Exec&)> spoil;
    std::string error;
  };
  // Changes the described shape but not the bytes. The buffer can then be smaller than the dims
  // claim: [1, 3, 2, 3, 4] describes 72 floats over a query of 24. Such a case needs the kernel to
  // refuse the shape before it reads the data.
  auto reshape = [](HostTensor& t, std::vector<uint64_t> dims) {
    t.spec.dims = dims;
    t.spec.strides = tarnel_test::row_major_strides(dims);
  };
  const BadCase cases[] = {
      {"packed QKV query", Config{}, [&](Exec& r) { reshape(r.in[0], {1, 3, 2, 3, 4}); },
       pre + "query must be rank 3 (B, S, hidden); packed-QKV layouts (rank 5) are unsupported"},
      {"no value", Config{.bias = true}, [](Exec& r) { r.given[2] = false; },
       pre + "separate key and value inputs are required (packed QKV/KV is unsupported)"},
      {"key rank 4, value rank 3", Config{}, [&](Exec& r) { reshape(r.in[1], {1, 2, 3, 4}); },
       pre + "key and value must both be rank 3 (B, L, hidden) or rank 4 (B, N, L, head_size), got key rank 4, "
             "value rank 3"},
      {"f64 value", Config{}, [](Exec& r) { r.in[2] = HostTensor::filled(DataType::Float64, {1, 3, 8}); },
       pre + "value dtype Float64 not supported (f32 kernel)"},
      {"hidden 7", Config{}, [&](Exec& r) { reshape(r.in[0], {1, 3, 7}); },
       pre + "query hidden 7 not divisible by num_heads 2"},
      {"bias length", Config{.bias = true}, [&](Exec& r) { reshape(r.in[3], {20}); },
       pre + "bias length 20 must equal 2*hidden + v_hidden = 24"},
      // A key narrower than the query with a bias: refused before the key
      // part of the bias is read past its end.
      {"key hidden 4 with bias", Config{.bias = true},
       [](Exec& r) { r.in[1] = HostTensor::filled(DataType::Float32, {1, 3, 4}); },
       pre + "key head_size 2 != query head_size 4"},
      {"key hidden 12", Config{}, [](Exec& r) { r.in[1] = HostTensor::filled(DataType::Float32, {1, 3, 12}); },
       pre + "key head_size 6 != query head_size 4"},
      {"key seq apart from value", Config{}, [](Exec& r) { r.in[1] = HostTensor::filled(DataType::Float32, {1, 4, 8}); },
       pre + "key seq 4 != value seq 3"},
      {"rank-4 key heads", Config{.kv4 = true}, [&](Exec& r) {
         // Sequence length 3 and head size 4 still match the value tensor, so the head count is
         // the only mismatch.
         r.in[1] = HostTensor::filled(DataType::Float32, {1, 3, 3, 4});
       },
       pre + "rank-4 key dim 1 (3) must equal num_heads (2)"},
      {"past key alone", Config{.P = 2}, [](Exec& r) { r.given[7] = false; },
       pre + "past_key and past_value must be provided together"},
      {"past head size", Config{.P = 2}, [](Exec& r) { r.in[6] = HostTensor::filled(DataType::Float32, {1, 2, 2, 5}); },
       pre + "past_key dims (b=1,h=2,d=5) incompatible with current (b=1,h=2,d=4)"},
      {"mask shape", Config{.mask = "b"}, [&](Exec& r) { reshape(r.in[4], {2}); r.in[4].bytes.resize(16); r.in[4].point(); },
       pre + "unsupported key_padding_mask shape [2] for batch=1, q_seq=3, total_seq=3 (expected (B,), (3B+2), (B, "
             "T) or (B, S, T))"},
      {"mask (B, S, T) of another S", Config{.mask = "bt"},
       [&](Exec& r) { reshape(r.in[4], {1, 1, 3}); },
       pre + "unsupported key_padding_mask shape [1, 1, 3] for batch=1, q_seq=3, total_seq=3 (expected (B,), (3B+2), "
             "(B, T) or (B, S, T))"},
      {"float mask", Config{.mask = "b"}, [](Exec& r) { r.in[4] = HostTensor::of<float>({1}, {2.0f}); },
       tarnel_test::view_error("index tensor must be Int64 or Int32, got Float32")},
      {"attention bias rank", Config{.attn_bias = "bn"}, [&](Exec& r) { reshape(r.in[5], {2, 3, 3}); },
       pre + "attention_bias must be rank 4 (B|1, N|1, S, T), got rank 3"},
      {"attention bias heads", Config{.N = 4, .H = 2, .Dv = 2, .attn_bias = "bn"},
       [&](Exec& r) { reshape(r.in[5], {1, 2, 3, 3}); },
       pre + "attention_bias shape [1, 2, 3, 3] incompatible with (B|1=1, N|1=4, S=3, T=3)"},
      {"output count", Config{}, [](Exec& r) { r.out.clear(); }, pre + "expected at least 1 output(s), got 0"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Exec for each case keeps the damage of one out of the next.
    Exec r(c.s);
    c.spoil(r);
    EXPECT_EQ(r.execute(), c.error);
  }
}

TEST(MultiHeadAttentionTest, ResultsMatchTheReference) {
  struct Case {
    const char* what;
    Config s;
  };
  const Case cases[] = {
      {"plain", Config{}},
      {"bias, longer keys", Config{.B = 2, .N = 3, .S = 4, .L = 6, .bias = true}},
      {"value head size apart", Config{.N = 2, .S = 2, .L = 5, .H = 8, .Dv = 3, .bias = true}},
      {"BNSH key and value: only the query bias", Config{.L = 5, .kv4 = true, .bias = true}},
      {"past, causal", Config{.B = 2, .S = 3, .L = 3, .P = 4, .unidirectional = true}},
      {"decode step: no causal boundary", Config{.S = 1, .L = 1, .P = 6, .unidirectional = true}},
      {"valid lengths", Config{.B = 2, .L = 6, .mask = "b"}},
      {"(3B + 2): the ends only", Config{.B = 2, .L = 7, .mask = "3b2"}},
      {"key flags", Config{.B = 2, .L = 5, .P = 2, .mask = "bt"}},
      {"query-key flags", Config{.B = 2, .S = 4, .L = 5, .mask = "bst"}},
      {"attention bias [B, N, S, T]", Config{.B = 2, .L = 4, .attn_bias = "bn"}},
      {"attention bias [1, N, S, T], scale", Config{.B = 2, .P = 2, .attn_bias = "1n", .scale = 0.3f}},
      {"attention bias [B, 1, S, T] with mask", Config{.B = 2, .N = 3, .mask = "bt", .attn_bias = "b1"}},
      {"parallel rows", Config{.B = 2, .N = 4, .S = 130, .L = 130, .H = 32, .Dv = 32, .unidirectional = true}},
      {"float16", Config{.B = 2, .L = 4, .P = 2, .bias = true, .unidirectional = true, .dtype = DataType::Float16}},
      // Without presents to return, the rows are read where they lie.
      {"no presents, rank-3 key and value, causal",
       Config{.B = 2, .N = 3, .S = 20, .L = 20, .H = 8, .Dv = 8, .unidirectional = true, .presents = false}},
      {"no presents, BNSH key and value, key flags",
       Config{.B = 2, .S = 9, .L = 11, .H = 8, .Dv = 5, .kv4 = true, .presents = false, .mask = "bt"}},
      {"no presents, float16, attention bias",
       Config{.S = 10, .L = 7, .presents = false, .attn_bias = "1n", .dtype = DataType::Float16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec r(c.s);
    // Stops the test here, since the outputs of a failed run hold nothing worth comparing.
    ASSERT_EQ(r.execute(), "ok");
    // Half precision keeps 11 significant bits, a relative rounding error of up to about 5e-4 per
    // value, hence the much wider bound.
    const double tol = c.s.dtype == DataType::Float16 ? 4e-3 : 2e-5;
    const std::vector<float> got = head_major_test::read_floats(r.out[0]);
    attention_test::expect_near_all(got.data(), head_major_test::reference_bsnh(r.ref), tol, "output");
    // Without presents `out` has one tensor, and the reads of out[1] and out[2] would run past its
    // end.
    if (!c.s.presents) continue;
    // The present caches are the past rows followed by the new ones.
    std::vector<double> k(r.ref.k.begin(), r.ref.k.end()), v(r.ref.v.begin(), r.ref.v.end());
    // ref.k holds new rank-3 keys with their bias added, so the cache is expected to hold biased
    // keys. In Float16 that sum is rounded again when stored, so even the caches need the
    // tolerance.
    attention_test::expect_near_all(head_major_test::read_floats(r.out[1]).data(), k, tol, "present_key");
    attention_test::expect_near_all(head_major_test::read_floats(r.out[2]).data(), v, tol, "present_value");
  }
}

// Whether the operands are brought head-major (a present asked for) or read
// where they lie changes no bit of the output.
TEST(MultiHeadAttentionTest, ThePresentsChangeNoBitOfTheOutput) {
  const Config cases[] = {
      {.B = 2, .N = 3, .S = 40, .L = 37, .H = 16, .Dv = 8, .unidirectional = true, .mask = "b"},
      {.S = 12, .L = 300, .H = 8, .Dv = 12, .kv4 = true, .attn_bias = "bn"},
  };
  for (const Config& c : cases) {
    // Both runs see the same inputs, because the seeds do not depend on `presents`.
    Exec copied(c);
    Config in_place = c;
    in_place.presents = false;
    Exec read(in_place);
    ASSERT_EQ(copied.execute(), "ok");
    ASSERT_EQ(read.execute(), "ok");
    // Bits are compared, not values within a tolerance, so both paths must do the same arithmetic
    // in the same order.
    EXPECT_TRUE(attention_test::same_bits(copied.out[0].values<float>(), read.out[0].values<float>()));
  }
}

// Padded keys never reach the output, whatever their value rows hold: an
// infinity and a NaN past each batch's length leave the output as it is
// with finite padding, for a few query rows and for the blocks of many.
TEST(MultiHeadAttentionTest, PaddedValueRowsNeverReachTheOutput) {
  for (uint64_t S : {3u, 12u}) {
    SCOPED_TRACE(S);
    // With 9 keys the lengths are 8 and 7, so batch 0 pads key 8 and batch 1 pads keys 7 and 8.
    Exec r(Config{.B = 2, .S = S, .L = 9, .mask = "b"});
    const uint64_t vhid = r.c.N * r.c.Dv;
    std::vector<float> value = r.in[2].values<float>();
    for (uint64_t b = 0; b < r.c.B; ++b) {
      // There is no past here, so T equals L and a mask length is also a row index into the value
      // tensor. Odd row 7 gets the infinity and even row 8 the NaN.
      for (uint64_t t = static_cast<uint64_t>(r.mask[b]); t < r.c.L; ++t) {
        for (uint64_t i = 0; i < vhid; ++i) {
          value[(b * r.c.L + t) * vhid + i] =
              t % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
        }
      }
    }
    // Replaces the kernel's input only, while ref.v keeps the finite padding. A weight of zero
    // would not be enough to pass, because zero times infinity or NaN is NaN.
    r.in[2] = HostTensor::of<float>({r.c.B, r.c.L, vhid}, value);
    ASSERT_EQ(r.execute(), "ok");
    const std::vector<float> got = head_major_test::read_floats(r.out[0]);
    attention_test::expect_near_all(got.data(), head_major_test::reference_bsnh(r.ref), 2e-5, "output");
  }
}

// The fourth output holds each score after bias and masks: a padded key shows
// its score plus the filter value, a key past the causal boundary exactly
// the lowest finite f32.
TEST(MultiHeadAttentionTest, ScoreOutputShowsMasksAndTheCausalBoundary) {
  Exec r(Config{.B = 2, .S = 3, .L = 3, .P = 1, .unidirectional = true, .scores = true, .mask = "bt"});
  ASSERT_EQ(r.execute(), "ok");
  const std::vector<float> scores = r.out[3].values<float>();
  for (uint64_t b = 0; b < 2; ++b) {
    for (uint64_t n = 0; n < 2; ++n) {
      for (uint64_t s = 0; s < 3; ++s) {
        for (uint64_t t = 0; t < r.T; ++t) {
          // The literals 2, 3 and 4 in these indices are N, S and H of the Config above and must
          // change with it.
          const float got = scores[((b * 2 + n) * 3 + s) * r.T + t];
          // The boundary is s + P with P = 1. Query 0 sees keys 0 and 1, and query 2 sees all
          // four.
          if (t > s + 1) {
            // Compared exactly: neither the score nor the filter of a masked key may show through
            // beyond the boundary.
            EXPECT_EQ(got, -3.4028235e38f);
            continue;
          }
          double dot = 0;
          for (uint64_t h = 0; h < 4; ++h) {
            dot += static_cast<double>(r.ref.q[((b * 2 + n) * 3 + s) * 4 + h]) * r.ref.k[((b * 2 + n) * r.T + t) * 4 + h];
          }
          // The factor 0.5 is 1 / sqrt(4). A masked score lies near -10000, where neighbouring
          // floats are about 0.00098 apart, so the tolerance cannot be much tighter than 1e-3.
          EXPECT_NEAR(got, dot * 0.5 + r.extra(b, n, s, t), 1e-3) << b << n << s << t;
        }
      }
    }
  }
  // The attention itself is what it is without the fourth output.
  Exec plain(Config{.B = 2, .S = 3, .L = 3, .P = 1, .unidirectional = true, .mask = "bt"});
  ASSERT_EQ(plain.execute(), "ok");
  attention_test::expect_near_all(r.out[0].values<float>().data(),
                                  head_major_test::reference_bsnh(plain.ref), 2e-5, "output");
}

}  // namespace multi_head_attention_test
