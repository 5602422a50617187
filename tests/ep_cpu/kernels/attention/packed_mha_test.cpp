// PackedMultiHeadAttention as a kernel: attributes and the claim check, the
// messages of bad inputs, and each packed sequence attending only within
// itself, against the double reference.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "attention_test_util.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/attention/packed_mha.h"

namespace {

namespace pmha = tarnel_ep_cpu::kernels::packed_multi_head_attention;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_ir::Dim;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

// Tests the kernel at three depths: the node's attributes and the claim check, the error text of
// runs on spoiled inputs, and the output values of good runs. node() builds the graph node for
// both the claim check and Packed::execute, which turns it into a kernel and runs it on host
// tensors. The claim and bad-input cases start from a valid set-up and apply one deviation, so the
// expected message belongs to that deviation alone. The value test recomputes every token and head
// with the double reference, handing it only the keys of the token's own sequence.
const std::string kPre = exec_error("com.microsoft::PackedMultiHeadAttention: ");

// One value id fills every used slot, because the claim check receives dtypes and shapes
// separately and here only the presence of a slot matters. Slot 3, the bias, stays empty; an
// attribute that is not passed is left off the node, so its absence can be tested too.
tarnel_ir::Node node(std::optional<Attribute> heads, std::optional<Attribute> scale = std::nullopt) {
  tarnel_ir::Node n("PackedMultiHeadAttention", {}, {});
  n.domain = "com.microsoft";
  if (heads) n.attributes.emplace("num_heads", *heads);
  if (scale) n.attributes.emplace("scale", *scale);
  const tarnel_ir::ValueId v(1);
  n.inputs = {v, v, v, std::nullopt, v, v};
  n.outputs = {v};
  return n;
}

TEST(PackedMultiHeadAttentionTest, AttributesAndTheClaimCheck) {
  struct AttrCase {
    const char* what;
    std::optional<Attribute> heads, scale;
    // Empty means the attributes are accepted; otherwise it is the whole message.
    std::string error;
  };
  const AttrCase attrs[] = {
      {"two heads", Attribute::Int(2), std::nullopt, ""},
      {"scale 0 falls back", Attribute::Int(2), Attribute::Float(0.0f), ""},
      {"no heads", std::nullopt, std::nullopt, kPre + "missing required int attribute 'num_heads'"},
      {"zero heads", Attribute::Int(0), std::nullopt, kPre + "num_heads must be positive, got 0"},
      {"int scale", Attribute::Int(2), Attribute::Int(1), kPre + "scale attribute must be a float"},
      {"infinite scale", Attribute::Int(2), Attribute::Float(INFINITY), kPre + "scale must be finite"},
  };
  for (const AttrCase& c : attrs) {
    SCOPED_TRACE(c.what);
    const tarnel_ir::Node n = node(c.heads, c.scale);
    EXPECT_EQ(pmha::unsupported_attribute_reason(n).value_or(""), c.error);
    // The factory must agree with the attribute check: it creates a kernel exactly when no error
    // is expected.
    EXPECT_EQ(pmha::PackedMultiHeadAttentionFactory().create(n, {}).has_value(), c.error.empty());
  }

  using Shapes = std::vector<std::vector<Dim>>;
  auto dims = [](std::initializer_list<uint64_t> d) {
    std::vector<Dim> out;
    for (uint64_t x : d) out.push_back(Dim::Static(x));
    return out;
  };
  // Six tokens with two heads: query and key have 16 / 2 = 8 values per head, value has 8 / 2 = 4.
  // The padded batch is 2 x 4 and the offsets number 2 + 1 = 3. The empty shape lines up with the
  // absent bias and its Undefined type below.
  const Shapes good = {dims({6, 16}), dims({6, 16}), dims({6, 8}), {}, dims({2, 4}), dims({3})};
  const std::vector<DataType> types = {DataType::Float32, DataType::Float32, DataType::Float32, DataType::Undefined,
                                       DataType::Int32,   DataType::Int32};
  struct ClaimCase {
    const char* what;
    // Edits the node, shapes and types in place; the three stay parallel by input index, so a case
    // that changes one slot leaves the others valid.
    std::function<void(tarnel_ir::Node&, Shapes&, std::vector<DataType>&)> spoil;
    std::string reason;
  };
  // Claim reasons carry this plain prefix instead of kPre. A bad attribute gets both, since the
  // attribute check's complete message is appended to it, as the last case expects.
  const std::string pre = "PackedMultiHeadAttention: ";
  const ClaimCase claims[] = {
      {"claimable", [](auto&, auto&, auto&) {}, ""},
      {"a bias", [](tarnel_ir::Node& n, auto&, auto&) { n.inputs[3] = tarnel_ir::ValueId(1); },
       pre + "input 3 Q/K/V bias is unsupported"},
      {"two outputs", [](tarnel_ir::Node& n, auto&, auto&) { n.outputs.push_back(tarnel_ir::ValueId(1)); },
       pre + "expected 6 or 7 inputs and 1 output, got 6 inputs and 2 outputs"},
      {"double", [](auto&, auto&, std::vector<DataType>& t) { t[0] = t[1] = t[2] = DataType::Float64; },
       pre + "Q/K/V must be Float32, Float16, or BFloat16, got Float64"},
      {"mixed types", [](auto&, auto&, std::vector<DataType>& t) { t[2] = DataType::Float16; },
       pre + "Q, K, and V must use the same floating dtype"},
      {"int64 offsets", [](auto&, auto&, std::vector<DataType>& t) { t[5] = DataType::Int64; },
       pre + "cumulative_sequence_length must be rank-1 Int32"},
      {"symbolic hidden", [](auto&, Shapes& s, auto&) { s[2][1] = Dim::Symbolic(tarnel_ir::SymbolId(3)); },
       pre + "value hidden dimension must be static"},
      {"hidden 15", [&](auto&, Shapes& s, auto&) { s[2] = dims({6, 15}); },
       pre + "value hidden dimension 15 must be positive and divisible by num_heads 2"},
      {"key narrower", [&](auto&, Shapes& s, auto&) { s[1] = dims({6, 8}); },
       pre + "query hidden dimension 16 must equal key hidden dimension 8"},
      {"tokens apart", [&](auto&, Shapes& s, auto&) { s[2] = dims({5, 8}); },
       pre + "Q/K/V token dimensions must match, got 6 and 5"},
      {"offsets length", [&](auto&, Shapes& s, auto&) { s[5] = dims({4}); },
       pre + "cumulative_sequence_length length 4 must equal token_offset batch 2 + 1"},
      {"scale attribute", [](tarnel_ir::Node& n, auto&, auto&) { n.attributes.emplace("scale", Attribute::Float(NAN)); },
       pre + kPre + "scale must be finite"},
  };
  for (const ClaimCase& c : claims) {
    SCOPED_TRACE(c.what);
    // Node, shapes and types are copied afresh for each case, so one case's damage can't reach the
    // next.
    tarnel_ir::Node n = node(Attribute::Int(2));
    Shapes s = good;
    std::vector<DataType> t = types;
    c.spoil(n, s, t);
    EXPECT_EQ(pmha::unsupported_reason(n, s, t).value_or(""), c.reason);
  }
}

// Three packed sequences with offsets [0, 4, 4, 7]; the middle one is empty.
struct Packed {
  // T is the packed token count, the last offset in cu, and the literal sizes of q, k, v and out
  // follow from these four: 7 * 2 * 4 = 56 floats for q and k, 7 * 2 * 3 = 42 for v. Change them
  // together.
  uint64_t N = 2, D = 4, Dv = 3, T = 7;
  std::vector<int32_t> cu = {0, 4, 4, 7};
  // Used as the shape of the token_offset tensor, not as its contents: a batch of 3, matching the
  // 4 offsets, and 12 padded positions, enough for 7 tokens.
  std::vector<uint64_t> token_offset = {3, 4};
  std::optional<float> scale = {};
  std::vector<float> q = attention_test::random_floats(7 * 8, 21), k = attention_test::random_floats(7 * 8, 22),
                     v = attention_test::random_floats(7 * 6, 23);
  std::vector<HostTensor> in;
  HostTensor out = HostTensor::filled(DataType::Float32, {7, 6});

  Packed() {
    in = {HostTensor::of<float>({T, N * D}, q), HostTensor::of<float>({T, N * D}, k),
          HostTensor::of<float>({T, N * Dv}, v), HostTensor::of<float>({1}, {0.0f}),
          HostTensor::filled(DataType::Int32, token_offset), HostTensor::of<int32_t>({cu.size()}, cu)};
  }
  // Returns one string for either stage: the creation error if the attributes are refused,
  // otherwise the result of the run, which is "ok" on success. The bias slot is null unless
  // with_bias passes the one-element tensor in[3].
  std::string execute(bool with_bias = false) {
    auto k = pmha::attributes_from_node(node(Attribute::Int(static_cast<int64_t>(N)),
                                             scale ? std::optional(Attribute::Float(*scale)) : std::nullopt));
    if (!k) return k.error().message();
    std::vector<const HostTensor*> ins = {&in[0], &in[1], &in[2], with_bias ? &in[3] : nullptr, &in[4], &in[5]};
    return tarnel_test::run_kernel(*k, ins, {&out});
  }
};

TEST(PackedMultiHeadAttentionTest, BadInputsGiveTheirMessages) {
  // Rewrites only the dims and strides and leaves the buffer as it was. The shapes used below
  // never ask for more elements than the buffer holds, for example 6 x 6 = 36 of the value's 42; a
  // new case should keep to that.
  auto reshape = [](HostTensor& t, std::vector<uint64_t> dims) {
    t.spec.dims = dims;
    t.spec.strides = tarnel_test::row_major_strides(dims);
  };
  struct BadCase {
    const char* what;
    std::function<void(Packed&)> spoil;
    bool bias;
    std::string error;
  };
  // Each entry stays valid apart from its own fault. A token_offset of {3, 2} keeps the batch at 3
  // but covers only 6 positions, while {2, 4} covers 8 positions and breaks only the batch + 1
  // rule. Likewise the offsets 0, 5, 4, 7 still start at 0 and end at 7. Faults in the offset
  // values are reported under the VarlenAttention prefix, not kPre.
  const BadCase cases[] = {
      {"a bias", [](Packed&) {}, true, kPre + "input 3 Q/K/V bias is unsupported"},
      {"half value", [](Packed& p) { p.in[2].spec.dtype = DataType::Float16; }, false,
       kPre + "Q, K, and V must use the same floating dtype"},
      {"rank-3 key", [&](Packed& p) { reshape(p.in[1], {7, 2, 4}); }, false,
       kPre + "key must be rank 2 [tokens,hidden], got [7, 2, 4]"},
      {"token counts", [&](Packed& p) { reshape(p.in[2], {6, 6}); }, false,
       kPre + "Q/K/V token counts must match, got 7, 7, and 6"},
      {"value hidden 5", [&](Packed& p) { reshape(p.in[2], {7, 5}); }, false,
       kPre + "query/key hidden size 8 and value hidden size 5 must be positive and divisible by num_heads 2"},
      {"padded positions", [&](Packed& p) { reshape(p.in[4], {3, 2}); }, false,
       kPre + "token_offset covers 6 padded positions, fewer than 7 packed tokens"},
      {"offsets length", [&](Packed& p) { reshape(p.in[4], {2, 4}); }, false,
       kPre + "cumulative_sequence_length length 4 must equal token_offset batch 2 + 1"},
      {"output shape", [](Packed& p) { p.out = HostTensor::filled(DataType::Float32, {7, 8}); }, false,
       kPre + "output must use dtype Float32 and shape [7, 6], got Float32 [7, 8]"},
      {"offsets ending short", [](Packed& p) { p.in[5] = HostTensor::of<int32_t>({4}, {0, 4, 4, 6}); }, false,
       exec_error("VarlenAttention: cumulative_sequence_length last offset must equal packed token count 7, got "
                  "Some(6)")},
      {"offsets decreasing", [](Packed& p) { p.in[5] = HostTensor::of<int32_t>({4}, {0, 5, 4, 7}); }, false,
       exec_error("VarlenAttention: cumulative_sequence_length must be non-decreasing")},
      {"offsets from 1", [](Packed& p) { p.in[5] = HostTensor::of<int32_t>({4}, {1, 4, 4, 7}); }, false,
       exec_error("VarlenAttention: cumulative_sequence_length[0] must be 0, got 1")},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Packed p;
    c.spoil(p);
    EXPECT_EQ(p.execute(c.bias), c.error);
  }
}

TEST(PackedMultiHeadAttentionTest, EachSequenceAttendsWithinItself) {
  // Without the attribute the expected scale is 1 / sqrt(D) = 1 / sqrt(4) = 0.5, set in the
  // reference below; the second pass shows that a given scale replaces it.
  for (std::optional<float> scale : {std::optional<float>(), std::optional<float>(0.8f)}) {
    Packed p;
    p.scale = scale;
    ASSERT_EQ(p.execute(), "ok");
    std::vector<double> want(p.T * p.N * p.Dv);
    // Neighbouring offsets bound a sequence: 0..4, 4..4 and 4..7. The middle one has length 0 and
    // adds no rows, and the other two together fill all of want.
    for (size_t i = 0; i + 1 < p.cu.size(); ++i) {
      const uint64_t start = p.cu[i], len = p.cu[i + 1] - start;
      for (uint64_t t = 0; t < len; ++t) {
        for (uint64_t h = 0; h < p.N; ++h) {
          // Head h of every token of the sequence, gathered into rows.
          std::vector<float> keys, values;
          for (uint64_t u = 0; u < len; ++u) {
            // Heads lie side by side within a token's row, so head 1 of token 4 starts at 4 * 8 +
            // 4 = 36 in the keys.
            const float* kr = p.k.data() + (start + u) * p.N * p.D + h * p.D;
            const float* vr = p.v.data() + (start + u) * p.N * p.Dv + h * p.Dv;
            keys.insert(keys.end(), kr, kr + p.D);
            values.insert(values.end(), vr, vr + p.Dv);
          }
          attention_test::RowRef row;
          row.q = p.q.data() + (start + t) * p.N * p.D + h * p.D;
          // The row points into keys and values, so both must be complete before this and stay
          // unchanged until the reference has run.
          row.k = keys.data(), row.v = values.data();
          // Only this sequence's keys are counted, so the reference weights sum to 1 within the
          // sequence and a kernel that leaked across an offset would differ.
          row.d = p.D, row.dv = p.Dv, row.keys = len;
          row.scale = scale ? *scale : 0.5;
          const std::vector<double> o = attention_test::reference_row(row);
          // Output rows use the same token-then-head order: token 4, head 1 starts at (4 * 2 + 1)
          // * 3 = 27.
          std::copy(o.begin(), o.end(), want.begin() + static_cast<ptrdiff_t>(((start + t) * p.N + h) * p.Dv));
        }
      }
    }
    attention_test::expect_near_all(p.out.values<float>().data(), want, 2e-5, "output");
  }
}

}  // namespace
