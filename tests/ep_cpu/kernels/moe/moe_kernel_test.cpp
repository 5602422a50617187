/*
 * Exercises the float MoE operator at its two gates: the claim check, which sees a node's
 * attributes and wiring, and execution, which sees real tensors. Claim cases pass through outcome,
 * where an empty refusal becomes "ok", so acceptance and refusal compare as plain text. Execution
 * cases build a Layer, bend one part of it and compare the text that run returns, or the output it
 * leaves behind. The last cases hold half-precision layers against f32 copies of the same stored
 * patterns. Random contents come from fixed seeds, so a failing case can be repeated.
 */
#include "ep_cpu/kernels/moe/moe.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/moe/expert_ffn.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/half.h"
#include "ir/text.h"
#include "support/env_guard.h"

namespace moe_kernel_test {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_ir::f16;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;
using tarnel_test::node_with;
using namespace tarnel_ep_cpu::kernels::moe;

std::string outcome(const tarnel_ir::Node& node) {
  auto why = unsupported_reason(node);
  return why ? *why : "ok";
}

TEST(MoeOperator, AttributeContract) {
  struct Case {
    std::vector<std::pair<std::string, Attribute>> attrs;
    std::string expected;  // message after "MoE: ", or "ok"
  };
  // Several entries turn on the attribute's type and not its value: a k of 2 given as a float is
  // refused although 2 is valid. The swiglu_fusion value -1 comes with activation_type swiglu so
  // that its range is what gets reported; the valid value 1 without swiglu is refused for the
  // activation instead.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{{"k", Attribute::Int(0)}}, "k must be > 0, got 0"},
      {{{"k", Attribute::Float(2)}}, "attribute k must be an integer"},
      {{{"activation_type", Attribute::Int(1)}}, "attribute activation_type must be a string"},
      {{{"activation_type", Attribute::String("Relu")}},
       "unsupported activation_type 'Relu' (supported: relu, gelu, silu, swiglu, identity)"},
      {{{"swiglu_fusion", Attribute::Int(-1)}, {"activation_type", Attribute::String("swiglu")}},
       "swiglu_fusion must be 0, 1, or 2, got -1"},
      {{{"swiglu_fusion", Attribute::Int(1)}}, "swiglu_fusion is only valid when activation_type='swiglu'"},
      {{{"activation_alpha", Attribute::Int(1)}}, "attribute activation_alpha must be a float"},
      {{{"activation_beta", Attribute::Float(INFINITY)}}, "attribute activation_beta must be finite, got inf"},
      {{{"swiglu_limit", Attribute::Float(0.0f)}}, "attribute swiglu_limit must be positive and finite, got 0"},
      {{{"use_sparse_mixer", Attribute::Int(2)}}, "attribute use_sparse_mixer must be 0 or 1, got 2"},
      {{{"use_sparse_mixer", Attribute::Int(1)}},
       "use_sparse_mixer=1 is unsupported by the Phase-1 CPU reference kernel"},
      {{{"normalize_routing_weights", Attribute::Int(3)}}, "attribute normalize_routing_weights must be 0 or 1, got 3"},
      {{{"block_size", Attribute::Int(32)}},
       "block_size is a QMoE quantization attribute and is unsupported by float MoE"},
  };
  for (const Case& c : cases) {
    // Refusals carry both the execution-error wrapper and the "MoE: " prefix, while "ok" is
    // compared bare.
    const std::string expected = c.expected == "ok" ? "ok" : exec_error("MoE: " + c.expected);
    EXPECT_EQ(outcome(node_with("MoE", c.attrs)), expected);
  }
}

// A node wired to `wired` of its input positions (others left empty).
tarnel_ir::Node wired_node(std::string_view op, size_t count, std::vector<size_t> wired,
                           std::vector<std::pair<std::string, Attribute>> attrs) {
  // Starts with count empty positions, then gives each wired position a value id equal to its own
  // index. A position must be below count, because the indexing is unchecked.
  std::vector<std::optional<tarnel_ir::ValueId>> inputs(count);
  for (size_t p : wired) inputs[p] = tarnel_ir::ValueId(static_cast<uint32_t>(p));
  tarnel_ir::Node n(op, std::move(inputs), {});
  for (auto& [k, v] : attrs) n.attributes.emplace(k, std::move(v));
  return n;
}

// Wiring every call would refuse keeps the node off the provider.
TEST(MoeOperator, ClaimDeclinesAMismatchedGate) {
  const auto swiglu = std::pair<std::string, Attribute>{"activation_type", Attribute::String("swiglu")};
  const auto silu = std::pair<std::string, Attribute>{"activation_type", Attribute::String("silu")};
  // Positions 3 and 5, the two biases, stay empty in all of these nodes, so the refusals concern
  // the gate alone. With swiglu and no swiglu_fusion attribute the layer counts as unfused and
  // needs position 6, which a list of six does not have.
  EXPECT_EQ(outcome(wired_node("MoE", 6, {0, 1, 2, 4}, {swiglu})),
            exec_error("MoE: unfused swiglu requires input 6 fc3_experts_weights"));
  EXPECT_EQ(outcome(wired_node("MoE", 7, {0, 1, 2, 4, 6}, {swiglu})), "ok");
  EXPECT_EQ(outcome(wired_node("MoE", 7, {0, 1, 2, 4, 6}, {silu})), "ok");
  // With no activation_type the default activation has no gate, so the same wiring that silu
  // accepts is refused here.
  EXPECT_EQ(outcome(wired_node("MoE", 7, {0, 1, 2, 4, 6}, {})),
            exec_error("MoE: fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU"));
  // Position 7 is the gate's bias. It is refused even for silu when position 6, the gate's
  // weights, is left empty.
  EXPECT_EQ(outcome(wired_node("MoE", 8, {0, 1, 2, 4, 7}, {silu})),
            exec_error("MoE: fc3_experts_bias requires fc3_experts_weights in unfused swiglu or silu gated-GLU"));
}

// A small layer whose inputs tests bend one at a time.
struct Layer {
  uint64_t rows = 3, H = 8, I = 4, E = 3;
  // Tensors by input position: input, router, fc1 weights, fc1 bias, fc2 weights, fc2 bias.
  std::vector<HostTensor> in;
  HostTensor out = HostTensor::filled(DataType::Float32, {3, 8});

  explicit Layer(DataType dt = DataType::Float32, bool fused = false) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // Values are drawn as f32 for either type and converted afterwards, so a Float16 layer holds
    // the rounded values of the Float32 layer of the same shape.
    auto make = [&](std::vector<uint64_t> dims) {
      std::vector<float> v(tarnel_test::count_of(dims));
      for (float& x : v) x = d(rng);
      if (dt == DataType::Float16) {
        std::vector<f16> h;
        for (float x : v) h.push_back(f16::from_f32(x));
        return HostTensor::of(dims, h, dt);
      }
      return HostTensor::of(dims, v);
    };
    // A fused gate shares fc1 with the value path, so fc1 gives 2 * 4 = 8 outputs per expert while
    // fc2 still takes 4.
    const uint64_t F = fused ? 2 * I : I;
    in = {make({rows, H}), make({rows, E}), make({E, F, H}), make({E, F}), make({E, H, I}), make({E, H})};
  }
  // Passes exactly count positions: a smaller count cuts the list short and a larger one pads it
  // with nulls. A test that appends a seventh tensor must pass in.size(), since the default of 6
  // would drop it.
  std::string run(const MoEKernel& k, size_t count = 6) {
    std::vector<const HostTensor*> ptrs;
    for (size_t i = 0; i < count; ++i) ptrs.push_back(i < in.size() ? &in[i] : nullptr);
    return tarnel_test::run_kernel(k, ptrs, {&out});
  }
};

MoeAttributes attrs(int64_t k = 2) {
  MoeAttributes a;
  a.k = k;
  return a;
}

TEST(MoeOperator, InputContract) {
  const MoEKernel k2(attrs());
  {
    Layer l;
    // Four and nine lie just outside the accepted range. The nine are six tensors and three nulls,
    // so the limit applies to listed positions and not to tensors present.
    EXPECT_EQ(l.run(k2, 4), exec_error("MoE: expected 5..=8 inputs, got 4"));
    EXPECT_EQ(l.run(k2, 9), exec_error("MoE: expected 5..=8 inputs, got 9"));
  }
  struct Case {
    const char* what;
    void (*bend)(Layer&);
    std::string message;
  };
  // Each bend changes one tensor, so the rest of the layer supplies the expected numbers: a router
  // of one column leaves k=2 above one expert, and an fc1 of width 5 meets a layer built for 4.
  // BFloat16 is a supported type and is refused only for differing from input 0, whereas Int32 is
  // refused as a type.
  const Case cases[] = {
      {"router rows", [](Layer& l) { l.in[1] = HostTensor::filled(DataType::Float32, {2, 3}); },
       "router_probs rows 2 must equal flattened input rows 3"},
      {"k above E", [](Layer& l) { l.in[1] = HostTensor::filled(DataType::Float32, {3, 1}); },
       "requires 0 < k <= num_experts, got k=2 and num_experts=1"},
      {"fc1 rank", [](Layer& l) { l.in[2] = HostTensor::filled(DataType::Float32, {3, 32}); },
       "fc1_experts_weights must be 3-D, got shape [3, 32]"},
      {"fc1 hidden", [](Layer& l) { l.in[2] = HostTensor::filled(DataType::Float32, {3, 4, 7}); },
       "fc1_experts_weights must have canonical shape [experts, fc1_size, hidden=8], got [3, 4, 7]"},
      {"fc1 width", [](Layer& l) { l.in[2] = HostTensor::filled(DataType::Float32, {3, 5, 8}); },
       "fc1_experts_weights dimension 1 must be 4, got 5"},
      {"bias shape", [](Layer& l) { l.in[3] = HostTensor::filled(DataType::Float32, {3, 5}); },
       "fc1_experts_bias must have shape [3, 4], got [3, 5]"},
      {"mixed types", [](Layer& l) { l.in[3] = HostTensor::filled(DataType::BFloat16, {3, 4}); },
       "input 3 dtype BFloat16 must match input 0 dtype Float32"},
      {"int input", [](Layer& l) { l.in[5] = HostTensor::filled(DataType::Int32, {3, 8}); },
       "input 5 requires Float32, Float16, or BFloat16, got Int32"},
      {"output shape", [](Layer& l) { l.out = HostTensor::filled(DataType::Float32, {3, 7}); },
       "output shape [3, 7] must equal input shape [3, 8]"},
      {"fc3 on relu", [](Layer& l) { l.in.push_back(HostTensor::filled(DataType::Float32, {3, 4, 8})); },
       "fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU"},
  };
  for (const Case& c : cases) {
    Layer l;
    c.bend(l);
    // Taken after the bend, because the output-shape case replaces the output itself. A refused
    // call must leave these values as they were.
    const std::vector<float> before = l.out.values<float>();
    EXPECT_EQ(l.run(k2, l.in.size()), exec_error(std::string("MoE: ") + c.message)) << c.what;
    EXPECT_EQ(l.out.values<float>(), before) << c.what;
  }
  Layer absent;
  // Five positions satisfy the minimum count, so the null at position 4 is reported as an absent
  // required input and not as a short list.
  std::vector<const HostTensor*> no_fc2 = {&absent.in[0], &absent.in[1], &absent.in[2], &absent.in[3], nullptr};
  EXPECT_EQ(tarnel_test::run_kernel(k2, no_fc2, {&absent.out}),
            exec_error("MoE: required input 4 ('fc2_experts_weights') is absent"));

  MoeAttributes swiglu = attrs();
  swiglu.activation = MoeActivation::Swiglu;
  Layer unfused;
  // The layer has six tensors and the attributes ask for no fusion, so execution gives the same
  // refusal as the claim check.
  EXPECT_EQ(unfused.run(MoEKernel(swiglu)), exec_error("MoE: unfused swiglu requires input 6 fc3_experts_weights"));
}

TEST(MoeOperator, ZeroRowsGiveAnEmptyOutput) {
  Layer l;
  // Input, router and output all drop to zero rows together, while the weights keep their full
  // shapes and k=2 still fits three experts.
  l.in[0] = HostTensor::filled(DataType::Float32, {0, 8});
  l.in[1] = HostTensor::filled(DataType::Float32, {0, 3});
  l.out = HostTensor::filled(DataType::Float32, {0, 8});
  EXPECT_EQ(l.run(MoEKernel(attrs())), "ok");
}

// Expert weights are read where they lie and never kept: of a constant
// half-precision layer only the two small biases are widened once and kept,
// the results do not change from call to call, and a weight changed in place
// is read anew. Fed inputs keep nothing.
TEST(MoeOperator, HalfExpertWeightsAreNeverKept) {
  Layer l(DataType::Float16);
  l.out = HostTensor::filled(DataType::Float32, {3, 8});
  MoEKernel kernel(attrs());
  // Flags go by input position: the input and the router change from call to call, and the four
  // weight and bias tensors are declared constant.
  kernel.set_constant_inputs({false, false, true, true, true, true});
  ASSERT_EQ(l.run(kernel), "ok");
  const std::vector<float> first = l.out.values<float>();
  // The two kept tensors are the biases at positions 3 and 5. The count must still be 2 after the
  // second call, or they would have been widened again.
  EXPECT_EQ(kernel.widening().kept(), 2u);
  ASSERT_EQ(l.run(kernel), "ok");
  EXPECT_EQ(kernel.widening().kept(), 2u);
  EXPECT_EQ(l.out.values<float>(), first);

  // Each half takes two bytes with the sign in the higher one, which is the odd byte on a
  // little-endian host. For example 1.0 is 0x3C00, stored as 00 3C; flipping 0x80 gives 00 BC,
  // which is -1.0.
  for (size_t i = 1; i < l.in[2].bytes.size(); i += 2) l.in[2].bytes[i] ^= 0x80;  // every fc1 weight negated
  ASSERT_EQ(l.run(kernel), "ok");
  EXPECT_NE(l.out.values<float>(), first);

  // No input is declared constant for this kernel, so even the biases must not be kept.
  MoEKernel fed(attrs());
  ASSERT_EQ(l.run(fed), "ok");
  EXPECT_EQ(fed.widening().kept(), 0u);
}

// One layer's inputs as 16-bit patterns of `t` and as the f32 values those
// patterns hold.
struct HalfLayer {
  std::vector<HostTensor> half, wide;
};

HalfLayer half_layer(DataType t, uint64_t rows, uint64_t F) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  HalfLayer l;
  const uint64_t H = 8, I = 4, E = 3;
  for (const std::vector<uint64_t>& dims : std::vector<std::vector<uint64_t>>{
           {rows, H}, {rows, E}, {E, F, H}, {E, F}, {E, H, I}, {E, H}}) {
    std::vector<uint16_t> bits;
    std::vector<float> values;
    for (uint64_t i = 0; i < tarnel_test::count_of(dims); ++i) {
      const float x = d(rng);
      bits.push_back(t == DataType::Float16 ? f16::from_f32(x).bits : tarnel_ir::bf16::from_f32(x).bits);
      // The wide value is read back from the rounded pattern and not taken from x. Using x would
      // add the rounding of the inputs to the difference being measured.
      values.push_back(t == DataType::Float16 ? f16{bits.back()}.to_f32() : tarnel_ir::bf16{bits.back()}.to_f32());
    }
    l.half.push_back(HostTensor::of(dims, bits, t));
    l.wide.push_back(HostTensor::of(dims, values));
  }
  return l;
}

// Half weights read in place give what their widened f32 copies give: one
// row per expert (the half GEMV), several (the packed engine) and the
// portable backend, Float16 and BFloat16, plain and fused-gate layers.
TEST(MoeOperator, HalfExpertWeightsMatchTheirWidenedCopies) {
  for (const char* backend : {"automatic", "generic"}) {
    tarnel_test::EnvGuard env;
    // The automatic turn leaves the variable alone, so the backend is then whatever the
    // environment selects.
    if (std::string(backend) == "generic") env.set("VORQ_CPU_GEMM_BACKEND", backend);
    for (DataType t : {DataType::Float16, DataType::BFloat16}) {
      for (bool fused : {false, true}) {
        // With one row, each of its two chosen experts receives a single row. Seven rows make 14
        // choices among three experts, so at least one expert receives five or more.
        for (uint64_t rows : {1u, 7u}) {
          SCOPED_TRACE(tarnel_ir::cat(backend, " ", tarnel_ir::dtype_name(t), fused ? " fused" : "", " rows ", rows));
          MoeAttributes a = attrs();
          if (fused) {
            a.activation = MoeActivation::Swiglu;
            a.swiglu_fusion = 1;
          }
          // The last argument is the fc1 width: 8 for a fused gate, twice the inner width of 4,
          // and 4 otherwise.
          const HalfLayer l = half_layer(t, rows, fused ? 8 : 4);
          const MoEKernel kernel(a);
          HostTensor got = HostTensor::filled(DataType::Float32, {rows, 8});
          HostTensor want = got;
          std::vector<const HostTensor*> half, wide;
          for (size_t i = 0; i < l.half.size(); ++i) {
            half.push_back(&l.half[i]);
            wide.push_back(&l.wide[i]);
          }
          ASSERT_EQ(tarnel_test::run_kernel(kernel, half, {&got}), "ok");
          ASSERT_EQ(tarnel_test::run_kernel(kernel, wide, {&want}), "ok");
          const std::vector<float> g = got.values<float>(), w = want.values<float>();
          // The tolerance is absolute, and the index printed on failure runs over the flattened
          // rows of 8 values.
          for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(g[i], w[i], 1e-5) << i;
        }
      }
    }
  }
}

}  // namespace moe_kernel_test
