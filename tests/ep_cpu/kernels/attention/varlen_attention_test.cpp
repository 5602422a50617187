// VarlenAttention and PackedVarlenAttention as kernels: packed sequences
// against the double reference (empty sequences, valid lengths, causal rows
// that see no key, grouped heads, softcap, negative and zero scales, 2-D and
// 3-D packing), then the messages of bad inputs and attributes.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "attention_test_util.h"
#include "ep_cpu/kernels/attention/packed_varlen_attention.h"
#include "ep_cpu/kernels/attention/varlen_attention.h"
#include "ep_cpu/test_views.h"
#include "gqa_test_util.h"

namespace varlen_attention_test {

using gqa_test::Buffer;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;
namespace va = tarnel_ep_cpu::kernels::varlen_attention;
namespace pva = tarnel_ep_cpu::kernels::packed_varlen_attention;

// Runs both attention kernels on small packed sequences and checks each output row against a
// double-precision reference, or checks the whole text of the error. A Config describes one run;
// VarlenRun turns it into a node, buffers and view specs in its constructor, execute() builds the
// kernel from the node and runs it, and reference() recomputes a single row from the same stored
// inputs. Tests may replace a spec between construction and execute(), since the views are made at
// each call. The last test needs no buffers: it asks the claim check about shapes and dtypes
// alone.
struct Config {
  const char* what = "";
  // Offsets, one more than there are sequences: sequence i owns tokens cu[i] up to but not
  // including cu[i + 1]. The default is one sequence of 3 queries and 3 keys; {0, 2, 7, 8} is
  // three sequences of 2, 5 and 1 tokens.
  std::vector<int64_t> cu_q{0, 3}, cu_kv{0, 3};
  uint64_t heads = 2, kv_heads = 2, head = 8, v_head = 8;
  std::vector<int64_t> nonpad{};  // empty: not given
  bool causal = false;
  float softcap = 0.0f;
  // Optional, so that an explicit scale of 0 stays distinct from no scale at all, which means
  // 1/sqrt(head).
  std::optional<float> scale{};
  DataType dtype = DataType::Float32;
  bool packed = false;        // PackedVarlenAttention
  bool q2d = false, kv2d = false;  // its [T, H x d] forms
  std::optional<uint64_t> q_tokens{};  // Q's token count when not cu_q's last offset
};

// Owns the storage of one run. The specs are made from raw pointers into these members, so a
// buffer must be filled before its spec is made and must not be resized afterwards.
struct VarlenRun {
  Config c;
  tarnel_ir::Node node;
  Buffer q, k, v, out;
  std::vector<int64_t> cu_q64, cu_kv64, nonpad;
  std::vector<int32_t> cu_q32, cu_kv32;
  std::vector<ViewSpec> in_specs, out_specs;
  uint64_t Tq = 0, Tk = 0;

  explicit VarlenRun(const Config& cfg)
      : c(cfg), node(cfg.packed ? "PackedVarlenAttention" : "VarlenAttention", {}, {}) {
    using attention_test::random_floats;
    node.domain = "pkg.vorq";
    auto& a = node.attributes;
    // Only the packed operator gets head counts as attributes. Its 2-D inputs fold heads and width
    // into one dimension, so [3, 16] alone can't tell 2 heads of 8 from 4 heads of 4.
    if (c.packed) {
      a.emplace("num_heads", Attribute::Int(static_cast<int64_t>(c.heads)));
      a.emplace("kv_num_heads", Attribute::Int(static_cast<int64_t>(c.kv_heads)));
    }
    if (c.causal) a.emplace("is_causal", Attribute::Int(1));
    if (c.softcap != 0.0f) a.emplace("softcap", Attribute::Float(c.softcap));
    if (c.scale) a.emplace("scale", Attribute::Float(*c.scale));
    // q_tokens sizes Q apart from the offsets. Without it the token count would follow cu_q's last
    // value, and a mismatch between the two could not be built.
    Tq = c.q_tokens.value_or(static_cast<uint64_t>(c.cu_q.back()));
    Tk = static_cast<uint64_t>(c.cu_kv.back());
    const uint64_t H = c.heads, Hk = c.kv_heads, D = c.head, Dv = c.v_head;
    q.dtype = k.dtype = v.dtype = out.dtype = c.dtype;
    q.store(random_floats(Tq * H * D, 11, -2.0f, 2.0f));
    k.store(random_floats(Tk * Hk * D, 12, -2.0f, 2.0f));
    v.store(random_floats(Tk * Hk * Dv, 13, -2.0f, 2.0f));
    // The fill value 7 can't be a right answer: values are drawn between -2 and 2 and a softmax
    // average stays in that range, so an element the kernel skips fails the comparison.
    out.store(std::vector<float>(Tq * H * Dv, 7.0f));
    auto spec = [](const Buffer& b, std::vector<uint64_t> dims) { return ViewSpec(std::move(dims), b.bytes.data(), b.dtype); };
    in_specs.push_back(c.q2d ? spec(q, {Tq, H * D}) : spec(q, {Tq, H, D}));
    in_specs.push_back(c.kv2d ? spec(k, {Tk, Hk * D}) : spec(k, {Tk, Hk, D}));
    in_specs.push_back(c.kv2d ? spec(v, {Tk, Hk * Dv}) : spec(v, {Tk, Hk, Dv}));
    if (c.packed) {
      // The packed operator takes int32 offsets and the other one int64, so each has its own
      // member vector that outlives the spec pointing into it.
      cu_q32.assign(c.cu_q.begin(), c.cu_q.end());
      cu_kv32.assign(c.cu_kv.begin(), c.cu_kv.end());
      in_specs.push_back(ViewSpec({cu_q32.size()}, cu_q32.data(), DataType::Int32));
      in_specs.push_back(ViewSpec({cu_kv32.size()}, cu_kv32.data(), DataType::Int32));
    } else {
      cu_q64 = c.cu_q;
      cu_kv64 = c.cu_kv;
      in_specs.push_back(ViewSpec({cu_q64.size()}, cu_q64.data(), DataType::Int64));
      in_specs.push_back(ViewSpec({cu_kv64.size()}, cu_kv64.data(), DataType::Int64));
    }
    // The valid lengths are an optional sixth input: an empty vector leaves the input out rather
    // than passing a tensor of length 0.
    if (!c.nonpad.empty()) {
      nonpad = c.nonpad;
      in_specs.push_back(ViewSpec({nonpad.size()}, nonpad.data(), DataType::Int64));
    }
    // The output takes the rank of the query, whatever the rank of the keys: with 3 tokens, 2
    // heads and value width 8 it is [3, 16] for a 2-D query and [3, 2, 8] otherwise.
    out_specs.push_back(c.q2d ? spec(out, {Tq, H * Dv}) : spec(out, {Tq, H, Dv}));
  }

  // A failure to build the kernel comes back through the same result as a failure to run it, so
  // callers can compare either message in one way.
  tarnel_ep_api::Result<void> execute() const {
    std::vector<tarnel_ep_api::TensorView> in;
    for (const auto& s : in_specs) in.push_back(s.in());
    std::vector<tarnel_ep_api::TensorMut> o;
    for (const auto& s : out_specs) o.push_back(s.out());
    if (c.packed) {
      auto kernel = pva::attributes_from_node(node);
      if (!kernel) return std::unexpected(kernel.error());
      return kernel->execute(in, o);
    }
    auto kernel = va::attributes_from_node(node);
    if (!kernel) return std::unexpected(kernel.error());
    return kernel->execute(in, o);
  }

  // The reference of query token `tok`, head h: its sequence's first L keys.
  std::vector<double> reference(uint64_t tok, uint64_t h) const {
    // Finds the sequence that owns tok, stepping over empty ones: with offsets {0, 0, 3}, token 0
    // gives i = 1. tok must lie below the last offset, or the scan would run past the end.
    size_t i = 0;
    while (static_cast<uint64_t>(c.cu_q[i + 1]) <= tok) ++i;
    const uint64_t Sq = c.cu_q[i + 1] - c.cu_q[i], row = tok - c.cu_q[i], start = c.cu_kv[i];
    // A valid length shortens the sequence but does not move its start. With cu_kv {0, 5, 8, 10}
    // and lengths {3, 0, 2}, the first sequence uses keys 0 to 2 of its 5 and the second uses
    // none.
    const int64_t L = c.nonpad.empty() ? c.cu_kv[i + 1] - c.cu_kv[i] : c.nonpad[i];
    // g is the KV head that query head h shares: with 4 query heads and 2 KV heads, heads 0 and 1
    // read group 0, heads 2 and 3 read group 1. The query count must be a multiple of the KV
    // count.
    const uint64_t D = c.head, Dv = c.v_head, Hk = c.kv_heads, g = h / (c.heads / c.kv_heads);
    std::vector<float> keys, values;
    // Gathers one head's keys and values into contiguous rows, because in the packed tensors the
    // heads of a token lie side by side.
    for (int64_t t = 0; t < L; ++t) {
      for (uint64_t d = 0; d < D; ++d) keys.push_back(k.values[((start + t) * Hk + g) * D + d]);
      for (uint64_t d = 0; d < Dv; ++d) values.push_back(v.values[((start + t) * Hk + g) * Dv + d]);
    }
    attention_test::RowRef r;
    r.q = q.values.data() + (tok * c.heads + h) * D;
    r.k = keys.data();
    r.v = values.data();
    r.d = D;
    r.dv = Dv;
    r.keys = static_cast<size_t>(L);
    r.scale = c.scale ? *c.scale : 1.0 / std::sqrt(static_cast<double>(D));
    if (c.softcap != 0.0f) r.softcap = c.softcap;
    if (c.causal) {
      // The causal mask is aligned at the end, so the last query sees all L keys. With 5 queries
      // and 3 keys, rows 0 and 1 have limits -2 and -1 and see nothing, row 2 sees key 0 and row 4
      // sees all three. The signed casts keep those negative limits from wrapping to huge unsigned
      // values.
      r.visible = [=](size_t t) { return static_cast<int64_t>(t) <= static_cast<int64_t>(row) + L - int64_t(Sq); };
    }
    return attention_test::reference_row(r);
  }
};

TEST(VarlenAttentionTest, AgreesWithTheReference) {
  // Designated initializers must follow the order in which Config declares its fields, so
  // reordering the struct breaks these tables.
  const Config cases[] = {
      {.what = "one sequence"},
      {.what = "three sequences, grouped heads", .cu_q = {0, 2, 7, 8}, .cu_kv = {0, 4, 9, 15}, .heads = 4,
       .kv_heads = 2},
      {.what = "an empty first sequence", .cu_q = {0, 0, 3}, .cu_kv = {0, 2, 5}},
      {.what = "valid lengths, one of 0", .cu_q = {0, 2, 4, 5}, .cu_kv = {0, 5, 8, 10}, .nonpad = {3, 0, 2}},
      {.what = "valid length equal to the span", .cu_q = {0, 2}, .cu_kv = {0, 4}, .nonpad = {4}},
      {.what = "causal, more queries than keys", .cu_q = {0, 5, 7}, .cu_kv = {0, 3, 7}, .causal = true},
      {.what = "causal with valid lengths", .cu_q = {0, 3, 6}, .cu_kv = {0, 6, 10}, .nonpad = {4, 2}, .causal = true},
      {.what = "softcap, value width", .cu_q = {0, 3, 5}, .cu_kv = {0, 4, 6}, .v_head = 5, .softcap = 2.5f},
      {.what = "scale 0 averages", .scale = 0.0f},
      {.what = "negative scale", .cu_q = {0, 2, 5}, .cu_kv = {0, 3, 6}, .scale = -0.4f},
      {.what = "float16", .cu_q = {0, 2, 5}, .cu_kv = {0, 3, 6}, .dtype = DataType::Float16},
      {.what = "packed, 3-D", .cu_q = {0, 2, 5}, .cu_kv = {0, 3, 6}, .heads = 4, .kv_heads = 1, .causal = true,
       .packed = true},
      {.what = "packed, 2-D query with 3-D keys", .cu_q = {0, 4, 6}, .cu_kv = {0, 4, 6}, .heads = 4, .kv_heads = 2,
       .packed = true, .q2d = true},
      {.what = "packed, 2-D all, negative softcap and scale", .cu_q = {0, 1, 3}, .cu_kv = {0, 2, 3},
       .softcap = -1.5f, .scale = -0.3f, .packed = true, .q2d = true, .kv2d = true},
      {.what = "packed bfloat16", .dtype = DataType::BFloat16, .packed = true},
  };
  for (const Config& c : cases) {
    SCOPED_TRACE(c.what);
    VarlenRun r(c);
    const auto res = r.execute();
    ASSERT_TRUE(res) << res.error().message();
    // Float16 and BFloat16 carry 11 and 8 significant bits; just below 2, neighbouring BFloat16
    // values are already 1/128 apart, hence the wider tolerance.
    const double tol = c.dtype == DataType::Float32 ? 2e-4 : 3e-2;
    for (uint64_t tok = 0; tok < r.Tq; ++tok) {
      for (uint64_t h = 0; h < c.heads; ++h) {
        std::vector<float> got(c.v_head);
        // The flat index is the same for 2-D and 3-D outputs: with 2 heads and width 8, token 1,
        // head 1 covers elements 24 to 31.
        for (uint64_t d = 0; d < c.v_head; ++d) got[d] = r.out.at((tok * c.heads + h) * c.v_head + d);
        attention_test::expect_near_all(got.data(), r.reference(tok, h), tol, "token row");
      }
    }
  }
}

TEST(VarlenAttentionTest, BadInputsAreRefusedWithTheirMessages) {
  const std::string pre = "kernel execution failed: VarlenAttention: ";
  // The prefix depends on which check fails, not only on the operator: the packed kernel's head
  // and scale errors use this one, while its offset error carries the other.
  const std::string ppre = "kernel execution failed: pkg.vorq::PackedVarlenAttention: ";
  struct Bad {
    Config c;
    std::string error;
  };
  // Some rows break several rules at once and so fix the order of the checks. {0, -1, 3} is also
  // decreasing and longer than cu_q, yet the sign is reported; {3} also starts above 0, yet the
  // missing entry is reported.
  const Bad cases[] = {
      {{.what = "short last offset", .cu_q = {0, 2}, .q_tokens = 3}, pre + "cu_seqlens_q last offset must equal packed token count 3, got Some(2)"},
      {{.what = "decreasing", .cu_q = {0, 2, 1, 3}, .cu_kv = {0, 1, 2, 3}}, pre + "cu_seqlens_q must be non-decreasing"},
      {{.what = "first not 0", .cu_kv = {1, 3}}, pre + "cu_seqlens_kv[0] must be 0, got 1"},
      {{.what = "negative", .cu_kv = {0, -1, 3}, .nonpad = {}}, pre + "cu_seqlens_kv[1] must be non-negative"},
      {{.what = "single value", .cu_q = {3}}, pre + "cu_seqlens_q must contain at least [0, total]"},
      {{.what = "lengths differ", .cu_q = {0, 1, 3}}, pre + "cu_seqlens_q and cu_seqlens_kv lengths differ: 3 vs 2"},
      {{.what = "valid length too long", .nonpad = {4}}, pre + "nonpad_kv_seqlen[0]=4 exceeds packed KV span 3"},
      {{.what = "valid length negative", .nonpad = {-2}}, pre + "nonpad_kv_seqlen[0] must be non-negative, got -2"},
      {{.what = "valid lengths per sequence", .nonpad = {1, 1}}, pre + "nonpad_kv_seqlen length 2 must equal batch 1"},
      {{.what = "heads", .heads = 3, .kv_heads = 2}, pre + "query heads 3 must be a positive multiple of KV heads 2"},
      {{.what = "negative softcap", .softcap = -1.0f}, pre + "softcap must be non-negative"},
      {{.what = "NaN scale", .scale = std::numeric_limits<float>::quiet_NaN()}, pre + "scale must be finite, got nan"},
      {{.what = "packed heads", .heads = 6, .kv_heads = 4, .packed = true},
       ppre + "num_heads 6 must be a positive multiple of kv_num_heads 4"},
      {{.what = "packed NaN scale", .scale = std::numeric_limits<float>::infinity(), .packed = true},
       ppre + "scale must be finite, got inf"},
      {{.what = "packed offsets keep the VarlenAttention prefix", .cu_q = {0, 2}, .packed = true, .q_tokens = 3},
       pre + "cu_seqlens_q last offset must equal packed token count 3, got Some(2)"},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.c.what);
    VarlenRun r(bad.c);
    const auto res = r.execute();
    // Must stop the test here if the run succeeds, because the next line reads the error.
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), bad.error);
  }
}

TEST(VarlenAttentionTest, ShapesAndTypesAreChecked) {
  const std::string pre = "kernel execution failed: VarlenAttention: ";
  const std::string ppre = "kernel execution failed: pkg.vorq::PackedVarlenAttention: ";
  VarlenRun r(Config{});
  // [3, 16] holds the same 48 elements as [3, 2, 8], so the element count can't reveal the
  // difference; VarlenAttention insists on the 3-D form.
  r.out_specs[0] = ViewSpec({3, 16}, r.out.bytes.data(), DataType::Float32);
  EXPECT_EQ(r.execute().error().message(), pre + "output shape [3, 16] must be [3, 2, 8]");
  VarlenRun mixed(Config{});
  // Changes only the declared type; the bytes stay float32, which does not matter as long as the
  // kernel refuses before it reads them.
  mixed.in_specs[1].dtype = DataType::Float16;
  EXPECT_EQ(mixed.execute().error().message(), pre + "Q, K, and V must use the same floating dtype");
  VarlenRun kv(Config{});
  kv.in_specs[2] = ViewSpec({3, 1, 8}, kv.v.bytes.data(), DataType::Float32);
  EXPECT_EQ(kv.execute().error().message(),
            pre + "key/value token and head dimensions must match, got K [3, 2, 8], V [3, 1, 8]");

  VarlenRun p(Config{.packed = true});
  // Two int64 offsets would span 16 bytes where the int32 storage has 8, so the type has to be
  // refused before any offset is read.
  p.in_specs[3].dtype = DataType::Int64;
  EXPECT_EQ(p.execute().error().message(), ppre + "cu_seqlens_q and cu_seqlens_kv must be int32");
  VarlenRun p2(Config{.packed = true, .q2d = true});
  // The reverse of the first case: a 2-D query demands a 2-D output, so the 3-D shape is refused
  // although its size matches.
  p2.out_specs[0] = ViewSpec({3, 2, 8}, p2.out.bytes.data(), DataType::Float32);
  EXPECT_EQ(p2.execute().error().message(),
            ppre + "output must use dtype Float32 and shape [3, 16], got Float32 [3, 2, 8]");
  VarlenRun p3(Config{.packed = true});
  // These dimensions claim 72 floats over a buffer of 48, so the head count must be checked from
  // the shape before Q is read.
  p3.in_specs[0] = ViewSpec({3, 3, 8}, p3.q.bytes.data(), DataType::Float32);
  EXPECT_EQ(p3.execute().error().message(), ppre + "query rank-3 head dimension 3 must equal head count 2");

  // Attributes: missing and non-positive head counts fail at creation.
  tarnel_ir::Node node("PackedVarlenAttention", {}, {});
  node.domain = "pkg.vorq";
  EXPECT_EQ(pva::attributes_from_node(node).error().message(), ppre + "missing required int attribute 'num_heads'");
  node.attributes.emplace("num_heads", Attribute::Int(2));
  node.attributes.emplace("kv_num_heads", Attribute::Int(0));
  EXPECT_EQ(pva::attributes_from_node(node).error().message(), ppre + "kv_num_heads must be positive, got 0");
}

// Asks for a refusal reason from the node, shapes and dtypes only; nullopt means the node is
// accepted. One node is changed step by step, so each expectation depends on the edits before it.
TEST(VarlenAttentionTest, TheClaimCheckRefusesWhatWouldFail) {
  using tarnel_ir::Dim;
  tarnel_ir::Node node("VarlenAttention", {}, {});
  node.domain = "pkg.vorq";
  for (uint32_t i = 0; i < 5; ++i) node.inputs.emplace_back(tarnel_ir::ValueId(i));
  node.outputs.emplace_back(tarnel_ir::ValueId(5));
  const std::vector<std::vector<Dim>> shapes = {{Dim::Static(4), Dim::Static(2), Dim::Static(8)},
                                                {Dim::Static(4), Dim::Static(2), Dim::Static(8)},
                                                {Dim::Static(4), Dim::Static(2), Dim::Static(8)},
                                                {Dim::Static(2)},
                                                {Dim::Static(2)}};
  // One offset input is Int32 and the other Int64: VarlenAttention accepts either type for each
  // input separately.
  std::vector<DataType> dtypes = {DataType::Float32, DataType::Float32, DataType::Float32, DataType::Int32,
                                  DataType::Int64};
  EXPECT_EQ(va::unsupported_reason(node, shapes, dtypes), std::nullopt);
  dtypes[3] = DataType::Float32;
  EXPECT_EQ(va::unsupported_reason(node, shapes, dtypes), "VarlenAttention: input 3 must be Int32 or Int64, got Float32");
  // Restores a valid type so that the softcap added next is the only thing left to refuse.
  dtypes[3] = DataType::Int32;
  node.attributes.emplace("softcap", Attribute::Float(-1.0f));
  EXPECT_EQ(va::unsupported_reason(node, shapes, dtypes),
            "kernel execution failed: VarlenAttention: softcap must be non-negative");
  node.op_type = "PackedVarlenAttention";
  // Clearing drops the negative softcap, so the first complaint is about the missing head count.
  node.attributes.clear();
  EXPECT_EQ(pva::unsupported_reason(node, shapes, dtypes),
            "PackedVarlenAttention: missing required int attribute 'num_heads'");
  // With num_heads present, the Int64 offsets in input 4, which VarlenAttention accepted, are now
  // the reason. kv_num_heads is still absent, but that is not what gets reported.
  node.attributes.emplace("num_heads", Attribute::Int(2));
  EXPECT_EQ(pva::unsupported_reason(node, shapes, dtypes),
            "PackedVarlenAttention: cu_seqlens input 4 must be Int32, got Int64");
}

}  // namespace varlen_attention_test
