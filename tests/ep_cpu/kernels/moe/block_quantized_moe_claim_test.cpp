// The claim-time contract of BlockQuantizedMoE on static shapes and element
// types: one valid node, and one change per case.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/kernels/moe/block_quantized_moe_checks.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {
namespace {

using tarnel_ir::ValueId;
using tarnel_test::S;
using tarnel_test::Y;

// relu, E 8, H 64, fc1_out = inter = 128, q8_0 both: fc1 [8, 128, 2, 34],
// fc2 [8, 64, 4, 34], input [2, 7, 64] (14 rows).
struct Claim {
  // Slot i of inputs, shapes and dtypes describes the same positional input, so the three vectors
  // must keep equal lengths; the "short shapes" case breaks that on purpose. An omitted input is
  // nullopt here.
  std::vector<std::optional<ValueId>> inputs;
  // Weights are [E, N, K / 32, block bytes]. fc1 reads 64 values per row, hence 2 blocks, and fc2
  // reads 128, hence 4. Slot 3 has empty dims because the fc1 bias is omitted.
  tarnel_test::Shapes shapes{
      {S(2), S(7), S(64)}, {S(14), S(8)}, {S(8), S(128), S(2), S(34)}, {}, {S(8), S(64), S(4), S(34)}};
  tarnel_test::Types dtypes{DataType::Float32, DataType::Float32, DataType::Uint8, DataType::Undefined,
                            DataType::Uint8};
  // As the cases below use the fields, they are k, the fusion mode, a flag that allows fc3 without
  // swiglu, and the swiglu flag.
  ShapeAttributes attrs{1, 0, false, false};
  ProjectionFormats formats{BlockFormat::Q8_0, BlockFormat::Q8_0, std::nullopt};
  size_t outputs = 1;

  // Each present input gets its slot number as value id; slot 3 stays nullopt to match its
  // Undefined dtype.
  Claim() {
    for (size_t i = 0; i < shapes.size(); ++i) inputs.emplace_back(i == 3 ? std::nullopt : std::optional(ValueId(i)));
  }
  // Wires (or, with no shape, empties) slot i, growing the node as needed.
  void slot(size_t i, std::vector<tarnel_ir::Dim> dims, DataType t) {
    // Slots passed over while growing stay omitted with dtype Undefined, which is a legal empty
    // slot. Wiring slot 6 on the five-input node, for example, appends an empty slot 5 first.
    while (inputs.size() <= i) {
      inputs.emplace_back();
      shapes.emplace_back();
      dtypes.push_back(DataType::Undefined);
    }
    // The dtype decides whether the slot is wired, not the dims.
    inputs[i] = t == DataType::Undefined ? std::nullopt : std::optional(ValueId(i));
    shapes[i] = std::move(dims);
    dtypes[i] = t;
  }
  // The node is built here from the current vectors, so whatever a case changed before the call
  // takes effect. nullopt means the claim is accepted.
  std::optional<std::string> check() const {
    std::vector<ValueId> outs(outputs, ValueId(100));
    const tarnel_ir::Node node("BlockQuantizedMoE", inputs, outs);
    return validate_claim_metadata(node, shapes, dtypes, attrs, formats);
  }
};

// A case edits a fresh valid claim; message is the exact refusal text, or nullopt when the edited
// claim must still pass.
struct Case {
  const char* what;
  std::function<void(Claim&)> change;
  std::optional<std::string> message;
};

TEST(BlockQuantizedMoeClaim, ContractCases) {
  const Case cases[] = {
      {"valid", [](Claim&) {}, std::nullopt},
      {"4 inputs", [](Claim& c) { c.inputs.resize(4), c.shapes.resize(4), c.dtypes.resize(4); },
       "expected 5 to 9 positional inputs, got 4"},
      {"2 outputs", [](Claim& c) { c.outputs = 2; }, "expected exactly 1 output, got 2"},
      {"short shapes", [](Claim& c) { c.shapes.pop_back(); },
       "claim metadata must cover all 5 positional inputs (got 4 shapes and 5 dtypes)"},
      {"fc2 omitted", [](Claim& c) { c.slot(4, {}, DataType::Undefined); },
       "required input 4 ('fc2_experts_weights') is omitted"},
      {"f16 input", [](Claim& c) { c.dtypes[0] = DataType::Float16; },
       "input 0 ('input') dtype Float16 unsupported; expected Float32"},
      {"typed empty slot", [](Claim& c) { c.dtypes[3] = DataType::Float32; },
       "omitted input 3 ('fc1_experts_bias') must use dtype Undefined"},
      {"rank 4 input",
       [](Claim& c) {
         // 1 * 2 * 7 still makes 14 rows, so only the rank is wrong.
         c.shapes[0] = {S(1), S(2), S(7), S(64)};
       },
       "input 0 ('input') rank 4 unsupported; expected 2 or 3"},
      {"rank 3 fc2",
       [](Claim& c) {
         // 136 = 4 * 34: the same bytes per row with the two block axes merged.
         c.shapes[4] = {S(8), S(64), S(136)};
       },
       "input 4 ('fc2_experts_weights') rank 3 unsupported; expected 4"},
      {"rank 1 bias", [](Claim& c) { c.slot(5, {S(64)}, DataType::Float32); },
       "input 5 ('fc2_experts_bias') rank 1 unsupported; expected 2"},
      {"router rows", [](Claim& c) { c.shapes[1][0] = S(13); },
       "input 1 ('router_logits') router_logits rows 13 must equal 14"},
      {"symbolic rows skip", [](Claim& c) { c.shapes[0][0] = Y(1), c.shapes[1][0] = S(13); }, std::nullopt},
      {"k above E", [](Claim& c) { c.attrs.k = 9; }, "k=9 exceeds num_experts=8"},
      {"k with symbolic E", [](Claim& c) { c.attrs.k = 9, c.shapes[1][1] = Y(2); }, std::nullopt},
      {"fc1 experts", [](Claim& c) { c.shapes[2][0] = S(7); }, "fc1 expert count 7 must equal 8"},
      {"fc2 width", [](Claim& c) { c.shapes[4][1] = S(32); }, "fc2 output width 32 must equal hidden size 64"},
      {"fc1 block bytes", [](Claim& c) { c.shapes[2][3] = S(18); }, "fc1 block byte width 18 must equal 34"},
      {"partial block", [](Claim& c) { c.shapes[0][2] = S(48), c.shapes[4][1] = S(48); },
       "input 2 ('fc1_experts_weights') input width 48 has a partial Q8_0 block tail; full blocks of 32 elements "
       "are required"},
      {"fc1 block count", [](Claim& c) { c.shapes[2][2] = S(3); },
       "input 2 ('fc1_experts_weights') block count 3 must equal 2"},
      {"fc2 block count", [](Claim& c) { c.shapes[4][2] = S(2); },
       "input 4 ('fc2_experts_weights') block count 2 must equal 4"},
      {"bias dims",
       [](Claim& c) {
         // The expert count 8 is right; 64 is the hidden size where an fc1 bias needs fc1_out =
         // 128.
         c.slot(3, {S(8), S(64)}, DataType::Float32);
       },
       "input 3 ('fc1_experts_bias') dimension 1 64 must equal 128"},
      {"fused odd",
       [](Claim& c) {
         // An odd fc1_out cannot be split into two equal halves, so no intermediate width exists.
         c.attrs = {1, 1, false, true}, c.shapes[2][1] = S(129);
       },
       "fused SwiGLU fc1_out must be even"},
      {"fused",
       [](Claim& c) {
         // Fusion halves the intermediate width: 128 / 2 = 64, so fc2 needs 64 / 32 = 2 blocks
         // instead of 4.
         c.attrs = {1, 1, false, true}, c.shapes[4][2] = S(2);
       },
       std::nullopt},
      {"unfused swiglu without fc3",
       [](Claim& c) {
         c.attrs = {1, 0, false, true};
       },
       "unfused swiglu requires fc3_experts_weights"},
      {"unfused swiglu",
       [](Claim& c) {
         // Here fc3 carries the second branch, so fc1_out is not halved and fc2 keeps its 4
         // blocks. The iq4_nl block is 18 bytes for 32 values, giving 64 / 32 = 2 blocks per row.
         c.attrs = {1, 0, false, true};
         c.formats.fc3 = BlockFormat::Iq4Nl;
         c.slot(6, {S(8), S(128), S(2), S(18)}, DataType::Uint8);
         c.slot(7, {S(8), S(128)}, DataType::Float32);
       },
       std::nullopt},
      {"fc3 block bytes",
       [](Claim& c) {
         // The block count fits, but 34 is the q8_0 block size while the declared fc3 format is
         // iq4_nl with 18.
         c.attrs = {1, 0, true, false};
         c.formats.fc3 = BlockFormat::Iq4Nl;
         c.slot(6, {S(8), S(128), S(2), S(34)}, DataType::Uint8);
       },
       "input 6 ('fc3_experts_weights') block byte width 34 must equal 18"},
      {"relu with fc3 bias only",
       [](Claim& c) {
         // Slots 5 and 6 are appended empty, so the bias alone is enough to trigger the refusal.
         c.slot(7, {S(8), S(128)}, DataType::Float32);
       },
       "fc3 inputs are only valid for unfused swiglu or silu gated-GLU"},
      {"relu with fc3",
       [](Claim& c) {
         // Format and shape agree here, which leaves the activation as the only reason to refuse.
         c.formats.fc3 = BlockFormat::Q8_0;
         c.slot(6, {S(8), S(128), S(2), S(34)}, DataType::Uint8);
       },
       "fc3 inputs are only valid for unfused swiglu or silu gated-GLU"},
      {"router weights",
       [](Claim& c) {
         c.slot(8, {S(14), S(9)}, DataType::Float32);
       },
       "input 8 ('router_weights') dimension 1 9 must equal 8"},
      {"row overflow",
       [](Claim& c) {
         // 2^33 * 2^33 = 2^66 does not fit in 64 bits and would wrap to 0, so the row product has
         // to be checked before it is compared with the router rows.
         c.shapes[0] = {S(1ull << 33), S(1ull << 33), S(64)};
       },
       "input row count overflow"},
  };
  // A new Claim per case keeps one change from leaking into the next.
  for (const Case& c : cases) {
    Claim claim;
    c.change(claim);
    EXPECT_EQ(claim.check(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
