// The CompressedSparseAttention claim contract: a node that fits the fixed
// contract of either compression ratio is accepted, and each kind of misfit is
// refused with its text, the first failing step winning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/kernels/compressed_sparse_attention/csa_claim_contract.h"
#include "ep_cpu/kernels/operator_table/kernel_table_stand_ins.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace {

using namespace tarnel_test;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_ir::Dim;

// Stands in for the kernel factory: refuses what its construction refuses
// first (a ratio other than 4 or 128), and remembers the shapes it was offered.
class TrialFactory final : public tarnel_ep_api::KernelFactory {
 public:
  // Stores the offered shapes before it judges the ratio, so even a refused node leaves its shapes
  // in offered for a test to read.
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> shapes) const override {
    offered.assign(shapes.begin(), shapes.end());
    const Attribute* r = node.attr("compression_ratio");
    // An absent attribute, or one that is not an integer, becomes 0, which the next check refuses
    // like any other wrong ratio.
    const int64_t ratio = r && r->as_int() ? *r->as_int() : 0;
    if (ratio != 4 && ratio != 128) {
      return tarnel_ep_api::fail(tarnel_ir::cat("CompressedSparseAttention: compression_ratio must be exactly 4 or "
                                                "128, got ", ratio));
    }
    // The claim tests look only at whether creation succeeds and never execute the kernel, so an
    // empty one is enough.
    return std::make_unique<NullKernel>();
  }
  // Mutable because create is const and run takes the factory by const reference. Each create call
  // replaces the whole list, so it holds the shapes of the latest trial only.
  mutable std::vector<std::vector<int64_t>> offered;
};

// A node with its per-input metadata; H = 4 heads, I = 2 index heads, batch
// 2, sequence 3.
struct Fixture {
  // The three members describe the same positions: shapes[i] and types[i] belong to
  // node.inputs[i]. An edit that changes the length of one must change the others too, unless the
  // mismatch is what the case tests.
  tarnel_ir::Node node;
  Shapes shapes;
  Types types;

  // Fills positions 0 to n - 1 with present inputs whose ids equal their positions. Earlier inputs
  // are dropped, so calling it again with a larger n, as ratio_4 and add_bias do, leaves no
  // duplicates.
  void set_inputs(size_t n) {
    node.inputs.clear();
    for (size_t i = 0; i < n; ++i) node.inputs.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
  }
  void attr(const std::string& name, int64_t v) { node.attributes.insert_or_assign(name, Attribute::Int(v)); }
  // Replaces a value of any type under the same name, which lets a case turn the integer 64 into
  // the string "64" to test the type check.
  void attr(const std::string& name, const std::string& v) {
    node.attributes.insert_or_assign(name, Attribute::String(v));
  }
  // Places a bias at position 19, the last of 20 inputs. Starting from ratio 128 with 11 entries,
  // the resizes keep those and pad positions 11 to 18 with rank-0 shapes and Undefined types; the
  // two push_backs then land exactly on index 19.
  void add_bias(std::vector<Dim> dims, DataType t = F32) {
    set_inputs(20);
    shapes.resize(19);
    types.resize(19, DataType::Undefined);
    shapes.push_back(std::move(dims));
    types.push_back(t);
  }
};

// A valid ratio-128 node with 11 inputs. No cache_format is set, so the f32 rules apply:
// past_compressed_kv must be Float32 with width 512. Cases rely on this node being accepted as it
// stands, so that the text they expect comes from their own edit.
Fixture ratio_128() {
  Fixture f;
  f.node = tarnel_ir::Node("CompressedSparseAttention", {}, {tarnel_ir::ValueId(50), tarnel_ir::ValueId(51),
                                                             tarnel_ir::ValueId(52)});
  f.node.domain = "pkg.vorq";
  f.set_inputs(11);
  f.attr("compression_ratio", 128);
  f.attr("num_heads", 4);
  f.attr("head_dim", 512);
  f.attr("qk_rope_head_dim", 64);
  // Y(7), the length of current_kv, is the only symbolic dimension; the trial construction test
  // makes it static to get a fully static node. The empty entry at position 9 is the rank-0
  // total_sequence_length, not an absent input.
  f.shapes = {{S(2), S(3), S(4), S(512)}, {S(2), Y(7), S(512)},        {S(2), S(3), S(512)},
              {S(2), S(3), S(512)},       {S(128), S(512)},            {S(512)},
              {S(2), S(9), S(512)},       {S(2), S(128), S(2), S(512)}, {S(2)},
              {},                         {S(4)}};
  f.types = {F32, F32, F32, F32, F32, F32, F32, F32, I32, I64, F32};
  return f;
}

// Starts from the ratio-128 node and keeps its num_heads, head_dim and rope attributes, then
// overwrites the ratio, adds the index attributes and replaces all shapes and types. The eight
// inputs 11 to 18 are the index stream.
Fixture ratio_4() {
  Fixture f = ratio_128();
  f.set_inputs(19);
  f.attr("compression_ratio", 4);
  f.attr("index_head_dim", 128);
  f.attr("index_num_heads", 2);
  f.attr("index_topk", 16);
  f.attr("cache_format", "fp8_e4m3_block64");
  // The carries at positions 7 and 18 have 8 rows, twice the ratio, where ratio 128 has 128.
  // Position 12 holds one weight per index head, so its last axis must equal index_num_heads = 2,
  // just as axis 2 of the query must equal num_heads = 4.
  f.shapes = {{S(2), S(3), S(4), S(512)},  {S(2), Y(7), S(512)},         {S(2), S(3), S(1024)},
              {S(2), S(3), S(1024)},       {S(4), S(1024)},              {S(512)},
              {S(2), S(9), S(583)},        {S(2), S(8), S(2), S(1024)},  {S(2)},
              {},                          {S(4)},                       {S(2), S(3), S(2), S(128)},
              {S(2), S(3), S(2)},          {S(2), S(3), S(256)},         {S(2), S(3), S(256)},
              {S(4), S(256)},              {S(128)},                     {S(2), S(9), S(68)},
              {S(2), S(8), S(2), S(256)}};
  // The two U8 entries, at positions 6 and 17, are the packed caches past_compressed_kv and
  // past_index_key.
  f.types = {F32, F32, F32, F32, F32, F32, U8, F32, I32, I64, F32, F32, F32, F32, F32, F32, F32, U8, F32};
  return f;
}

// Turns the claim's optional refusal into one comparable string, with "accepted" for no refusal.
// Without a second argument each call gets a new TrialFactory; a test that reads offered
// afterwards must pass its own.
std::string run(const Fixture& f, const TrialFactory& factory = TrialFactory()) {
  auto why = tarnel_ep_cpu::csa_claim_contract(factory, f.node, f.shapes, f.types);
  return why ? *why : "accepted";
}

const std::string P = "CompressedSparseAttention: ";

struct Case {
  std::string what;
  // Builds a new valid node for each case, so edits never reach the next case.
  std::function<Fixture()> base;
  // Applies the misfit. When it breaks two rules at once, the expected text shows which check runs
  // first.
  std::function<void(Fixture&)> edit;
  std::string text;
};

TEST(CsaContractTest, AcceptsAndRefusesNodes) {
  const std::vector<Case> cases = {
      {"ratio 128 fits", ratio_128, [](Fixture&) {}, "accepted"},
      {"ratio 4 fits", ratio_4, [](Fixture&) {}, "accepted"},
      {"factory refuses the ratio", ratio_128, [](Fixture& f) { f.attr("compression_ratio", 3); },
       "kernel execution failed: CompressedSparseAttention: compression_ratio must be exactly 4 or 128, got 3"},
      {"metadata shorter than the inputs", ratio_128, [](Fixture& f) { f.types.pop_back(); },
       P + "claim metadata must cover all 11 positional inputs (got 11 shapes and 10 dtypes)"},
      {"fp4 cache at ratio 128, before any shape", ratio_128,
       [](Fixture& f) {
         // Both edits are wrong on their own: ratio 128 does not take the FP4 format, and a query
         // of rank 1 cannot fit. Expecting the format text pins that check ahead of the shape
         // checks.
         f.attr("cache_format", "fp4_e2m1_block32");
         f.shapes[0] = {S(1)};
       },
       P + "ratio-128 attention-compressor state uses f32 or hybrid FP8/BF16 records, not FP4"},
      {"head_dim missing", ratio_128, [](Fixture& f) { f.node.attributes.erase("head_dim"); },
       P + "missing or invalid integer attribute 'head_dim'"},
      {"head_dim negative", ratio_128, [](Fixture& f) { f.attr("head_dim", -512); },
       P + "missing or invalid integer attribute 'head_dim'"},
      {"head_dim other", ratio_4, [](Fixture& f) { f.attr("head_dim", 256); }, P + "ratio-4 requires head_dim=512"},
      {"rope dim absent", ratio_128, [](Fixture& f) { f.node.attributes.erase("qk_rope_head_dim"); },
       P + "ratio-128 requires qk_rope_head_dim=64"},
      {"rope dim a string", ratio_128, [](Fixture& f) { f.attr("qk_rope_head_dim", "64"); },
       P + "qk_rope_head_dim must be an integer"},
      {"f32 cache needs Float32 past_compressed_kv", ratio_128, [](Fixture& f) { f.types[6] = U8; },
       P + "input 6 ('past_compressed_kv') dtype Uint8 unsupported; expected Float32"},
      {"f32 cache needs width 512", ratio_128, [](Fixture& f) { f.shapes[6][2] = S(583); },
       P + "input 6 ('past_compressed_kv') axis 2 is 583; expected 512"},
      {"fp8 cache at ratio 128", ratio_128,
       [](Fixture& f) {
         // The format, the dtype and the record width have to change together. The cases above
         // show that Uint8 or width 583 alone is refused while the format is still f32.
         f.attr("cache_format", "fp8_e4m3_block64");
         f.types[6] = U8;
         f.shapes[6][2] = S(583);
       },
       "accepted"},
      {"seqlens type", ratio_128, [](Fixture& f) { f.types[8] = I64; },
       P + "input 8 ('seqlens_k') dtype Int64 unsupported; expected Int32"},
      {"num_heads missing", ratio_128, [](Fixture& f) { f.node.attributes.erase("num_heads"); },
       P + "missing or invalid integer attribute 'num_heads'"},
      {"symbolic sequence passes nonzero", ratio_128, [](Fixture& f) { f.shapes[0][1] = Y(3); }, "accepted"},
      {"static zero sequence", ratio_128, [](Fixture& f) { f.shapes[0][1] = S(0); },
       P + "input 0 ('query') axis 1 must be nonzero"},
      {"heads differ from num_heads", ratio_128, [](Fixture& f) { f.shapes[0][2] = S(8); },
       P + "input 0 ('query') axis 2 is 8; expected 4"},
      {"current_kv batch differs", ratio_128, [](Fixture& f) { f.shapes[1][0] = S(5); },
       P + "input 1 ('current_kv') axis 0 is 5; expected 2"},
      {"symbolic batch in current_kv", ratio_128, [](Fixture& f) { f.shapes[1][0] = Y(4); }, "accepted"},
      {"symbolic batch in query", ratio_128, [](Fixture& f) { f.shapes[0][0] = Y(4); }, "accepted"},
      {"rank of total_sequence_length", ratio_128, [](Fixture& f) { f.shapes[9] = {S(1)}; },
       P + "input 9 ('total_sequence_length') rank 1 unsupported; expected 0"},
      {"head_sink length", ratio_128, [](Fixture& f) { f.shapes[10] = {S(5)}; },
       P + "input 10 ('head_sink') axis 0 is 5; expected 4"},
      {"ratio 4 without index_head_dim", ratio_4, [](Fixture& f) { f.node.attributes.erase("index_head_dim"); },
       P + "ratio-4 requires index_head_dim=128"},
      {"ratio 4 index_head_dim a float", ratio_4,
       [](Fixture& f) { f.node.attributes.insert_or_assign("index_head_dim", Attribute::Float(128)); },
       P + "ratio-4 requires index_head_dim=128"},
      {"ratio 4 with cache_format absent", ratio_4, [](Fixture& f) { f.node.attributes.erase("cache_format"); },
       P + "ratio-4 requires cache_format='fp8_e4m3_block64', got 'f32'"},
      {"ratio 4 index key type", ratio_4, [](Fixture& f) { f.types[17] = F32; },
       P + "input 17 ('past_index_key') dtype Float32 unsupported; expected Uint8"},
      {"ratio 4 index_num_heads missing", ratio_4, [](Fixture& f) { f.node.attributes.erase("index_num_heads"); },
       P + "missing or invalid integer attribute 'index_num_heads'"},
      {"ratio 4 index heads differ", ratio_4, [](Fixture& f) { f.shapes[12][2] = S(3); },
       P + "input 12 ('index_weight') axis 2 is 3; expected 2"},
      {"ratio 4 carry", ratio_4, [](Fixture& f) { f.shapes[18][1] = S(128); },
       P + "input 18 ('past_index_carry') axis 1 is 128; expected 8"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and c.what tells which row failed.
  for (const Case& c : cases) {
    Fixture f = c.base();
    c.edit(f);
    EXPECT_EQ(run(f), c.text) << c.what;
  }
}

// Bias shapes are aligned from the right against [batch 2, 4 heads, sequence 3, unknown key
// length]. An extent of 1 or a symbolic dimension fits anything, and any extent fits the key axis,
// which the claim cannot know.
TEST(CsaContractTest, AttentionBias) {
  auto with_bias = [](std::vector<Dim> dims, DataType t = F32, bool symbolic_sequence = false) {
    Fixture f = ratio_128();
    const Shapes shapes = f.shapes;
    const Types types = f.types;
    f.add_bias(std::move(dims), t);
    std::copy(shapes.begin(), shapes.end(), f.shapes.begin());
    std::copy(types.begin(), types.end(), f.types.begin());
    // Makes the query's sequence length unknown. A bias of [2, 3] puts its 2 on the sequence axis:
    // against the static 3 it is refused, against a symbol it passes.
    if (symbolic_sequence) f.shapes[0][1] = Y(3);
    return f;
  };
  const std::string not_broadcastable = P + "input 19 ('attention_bias') shape ";
  struct BiasCase {
    std::string what;
    Fixture f;
    std::string text;
  };
  // The byte count case has 2^31 * 2^30 = 2^61 elements of 4 bytes, so 2^63 bytes, one more than
  // the signed 64-bit maximum. The next has 2^80 elements, which overflows 64 bits before bytes
  // are counted. Neither shape would broadcast either, so the expected texts also fix the size
  // check ahead of the broadcast check.
  const std::vector<BiasCase> cases = {
      {"key axis is never fixed", with_bias({S(1), S(4), S(1), S(7)}), "accepted"},
      {"full shape", with_bias({S(2), S(4), S(3), S(9)}), "accepted"},
      {"head axis mismatch", with_bias({S(5), S(1), S(1)}),
       not_broadcastable +
           "[Static(5), Static(1), Static(1)] is not broadcastable to attention scores [Static(2), 4, Static(3), ?]"},
      {"trailing pair with symbolic sequence", with_bias({S(2), S(3)}, F32, true), "accepted"},
      {"trailing pair with static sequence", with_bias({S(2), S(3)}),
       not_broadcastable + "[Static(2), Static(3)] is not broadcastable to attention scores [Static(2), 4, Static(3), ?]"},
      {"symbolic bias dims pass", with_bias({Y(9), Y(8), Y(7), Y(6)}), "accepted"},
      {"rank 5", with_bias({S(1), S(1), S(1), S(1), S(1)}),
       P + "input 19 ('attention_bias') rank 5 unsupported; expected rank <= 4"},
      {"type", with_bias({S(1)}, DataType::Float16),
       P + "input 19 ('attention_bias') dtype Float16 unsupported; expected Float32"},
      {"byte count", with_bias({S(uint64_t{1} << 31), S(uint64_t{1} << 30), S(1), S(1)}),
       P + "input 19 ('attention_bias') byte count overflow or exceeds isize::MAX for shape [2147483648, "
           "1073741824, 1, 1]"},
      {"element count overflows", with_bias({S(uint64_t{1} << 40), S(uint64_t{1} << 40)}),
       P + "input 19 ('attention_bias') byte count overflow or exceeds isize::MAX for shape [1099511627776, "
           "1099511627776]"},
  };
  for (const BiasCase& c : cases) EXPECT_EQ(run(c.f), c.text) << c.what;

  // An absent bias position is skipped.
  Fixture absent = with_bias({S(5), S(5), S(5)}, DataType::Undefined);
  // Only the input is removed; its shape and Undefined type stay, so the metadata still covers all
  // 20 positions. The shape [5, 5, 5] would fail against 4 heads, which shows that nothing about
  // an absent position is checked.
  absent.node.inputs[19].reset();
  EXPECT_EQ(run(absent), "accepted");
}

TEST(CsaContractTest, TrialConstructionSeesStaticShapesOnlyWhenAllAreStatic) {
  TrialFactory factory;
  Fixture f = ratio_128();
  // Replaces the one symbolic dimension, so every shape can be turned into plain integers for the
  // trial.
  f.shapes[1][1] = S(6);
  EXPECT_EQ(run(f, factory), "accepted");
  // An assertion rather than an expectation, because the next lines index into the list.
  ASSERT_EQ(factory.offered.size(), 11u);
  EXPECT_EQ(factory.offered[0], (std::vector<int64_t>{2, 3, 4, 512}));
  // Position 9 is a scalar: its shape is offered as an empty list and still counts among the 11.
  EXPECT_TRUE(factory.offered[9].empty());
  // One symbolic dimension is enough to withhold all shapes. The list going from 11 entries to
  // none also proves that the factory was called again, since only create writes to it.
  f.shapes[1][1] = Y(7);
  EXPECT_EQ(run(f, factory), "accepted");
  EXPECT_TRUE(factory.offered.empty());
}

// The contract relies on the factory to refuse ratios other than 4 and 128. If one lets 64
// through, the claim throws a Fault instead of returning a refusal text, since the node is not
// what is wrong.
TEST(CsaContractTest, FactoryAcceptingAnUnknownRatioIsABrokenInvariant) {
  class Lenient final : public tarnel_ep_api::KernelFactory {
    tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
        const tarnel_ir::Node&, std::span<const std::vector<int64_t>>) const override {
      return std::make_unique<NullKernel>();
    }
  } lenient;
  Fixture f = ratio_128();
  f.attr("compression_ratio", 64);
  EXPECT_THROW((void)tarnel_ep_cpu::csa_claim_contract(lenient, f.node, f.shapes, f.types), tarnel_ir::Fault);
}

}  // namespace
