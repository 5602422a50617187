// BlockQuantizedMoE end to end on the kernel: the attribute contract, the
// runtime shape contract, and execution against a dequantize-then-dense
// reference (per-expert decoding, plain loops in double, own top-k softmax).
#include "ep_cpu/kernels/moe/block_quantized_moe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/moe/expert_ffn.h"

namespace tarnel_ep_cpu::kernels::block_quantized_moe {
namespace {

using tarnel_ir::Attribute;
using tarnel_ir::ValueId;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

// A linear congruential generator: the same seed gives the same tensors on each run, so a failure
// can be reproduced.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^64, which serves as the generator's modulus.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 31 bits, because the low bits of a generator with a power-of-two modulus
    // repeat after short periods.
    return static_cast<uint32_t>(s >> 33);
  }
  // Maps 0..20000 to [-1, 1] in steps of 0.0001: 0 gives -1, 10000 gives 0 and 20000 gives 1.
  float uniform() { return static_cast<float>(next() % 20001) / 10000.0f - 1.0f; }
};

// Random packed blocks whose scale fields are fixed to 2^-7, so that values
// stay finite and moderate.
std::vector<uint8_t> random_packed(BlockFormat f, uint64_t experts, uint64_t n, uint64_t k, Lcg& rng) {
  // k must be a multiple of the block's value count, since the division drops any remainder.
  const uint64_t blocks = experts * n * (k / f.values_per_block());
  std::vector<uint8_t> bytes(blocks * f.block_bytes());
  // Fill everything first and overwrite the scale fields afterwards; in the other order the random
  // bytes would destroy the scales.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng.next());
  for (uint64_t b = 0; b < blocks; ++b) {
    uint8_t* block = bytes.data() + b * f.block_bytes();
    if (f == BlockFormat::Mxfp4) {
      // The mxfp4 scale is a single exponent byte with bias 127, so 120 means 2^(120 - 127) =
      // 2^-7. A random byte could also hit 255, the reserved value that makes decoding fail.
      block[0] = 120;
    } else {
      // Low byte first this is 0x2000: exponent field 8 with bias 15 and an empty mantissa, hence
      // 2^(8 - 15). A format that keeps its scale elsewhere would need its own branch here.
      block[0] = 0x00, block[1] = 0x20;  // f16 2^-7 for q8_0 and iq4_nl
    }
  }
  return bytes;
}

// Expert e of a packed projection as N x K, decoded on its own.
std::vector<float> reference_expert(BlockFormat f, const std::vector<uint8_t>& packed, uint64_t e, uint64_t n,
                                    uint64_t k) {
  // Bytes of one expert, which also is the distance between experts. For q8_0 with n = 32 and k =
  // 64 that is 32 * 2 * 34 = 2176.
  const uint64_t stride = n * (k / f.values_per_block()) * f.block_bytes();
  auto kn = block_quantized_matmul::dequantize_weight_kn(f, k, n, {packed.data() + e * stride, stride});
  EXPECT_TRUE(kn.has_value());
  std::vector<float> nk(n * k);
  for (uint64_t r = 0; r < n; ++r) {
    // The decoder returns K x N, with element (c, r) at c * n + r; this transposes it to the N x K
    // order that reference() reads row by row.
    for (uint64_t c = 0; c < k; ++c) nk[r * k + c] = kn->data()[c * n + r];
  }
  return nk;
}

// Describes one layer; a test names only what differs from these defaults. Designated initializers
// must follow the order of declaration, so moving a field can break the configs below. hidden and
// inter must be multiples of 32, or random_packed would drop a partial block.
struct Config {
  const char* name;
  const char* activation = "relu";
  // 0 means not fused, 1 means that the two branches alternate in the fc1 output, and 2 means that
  // they are its two halves.
  int64_t fusion = 0;
  int64_t k = 2;
  uint64_t experts = 4, hidden = 64, inter = 32, rows = 5;
  // These flags decide which optional inputs are wired; see present(). rank3 only adds a leading
  // dimension of 1 to the input.
  bool biases = false, fc3 = false, router_weights = false, normalize = false, rank3 = false;
  BlockFormat f1 = BlockFormat::Q8_0, f2 = BlockFormat::Q8_0, f3 = BlockFormat::Q8_0;
};

// One node's tensors and node, built from a config.
struct Layer {
  Config c;
  // Output width of fc1, which is twice inter when the layer is fused.
  uint64_t fc1_out;
  // Kept beside the HostTensors because reference() computes from these vectors. A test that edits
  // one of them must also rebuild the matching entry of inputs.
  std::vector<float> x, logits, rw, b1, b2, b3;
  std::vector<uint8_t> w1, w2, w3;
  std::vector<HostTensor> inputs;
  // Length of the positional input list, including omitted slots in the middle but none at the
  // end.
  size_t n_inputs;

  // Generates the optional tensors whether or not they are used. node() and views() leave out the
  // ones the config does not ask for, while a failure case can still wire them by hand.
  explicit Layer(const Config& cfg, uint64_t seed = 1) : c(cfg) {
    Lcg rng{seed};
    // A fused layer gets both branches from fc1: with inter = 32 its output is 64 wide, while fc2
    // still reads 32.
    fc1_out = c.fusion ? 2 * c.inter : c.inter;
    for (uint64_t i = 0; i < c.rows * c.hidden; ++i) x.push_back(rng.uniform());
    for (uint64_t i = 0; i < c.rows * c.experts; ++i) logits.push_back(2.0f * rng.uniform());
    // Router weights fall in [0, 1], so they are not negative. The logits above span [-2, 2] and
    // the biases below stay within 0.1 of zero.
    for (uint64_t i = 0; i < c.rows * c.experts; ++i) rw.push_back(0.5f + 0.5f * rng.uniform());
    for (uint64_t i = 0; i < c.experts * fc1_out; ++i) b1.push_back(0.1f * rng.uniform());
    for (uint64_t i = 0; i < c.experts * c.hidden; ++i) b2.push_back(0.1f * rng.uniform());
    for (uint64_t i = 0; i < c.experts * c.inter; ++i) b3.push_back(0.1f * rng.uniform());
    w1 = random_packed(c.f1, c.experts, fc1_out, c.hidden, rng);
    w2 = random_packed(c.f2, c.experts, c.hidden, c.inter, rng);
    w3 = random_packed(c.f3, c.experts, c.inter, c.hidden, rng);
    // The list ends at the last input in use: router weights sit in slot 8 and force 9 entries, an
    // fc3 bias needs 8, fc3 alone 7, an fc2 bias 6, and the bare layer 5.
    n_inputs = c.router_weights ? 9 : c.fc3 ? (c.biases ? 8 : 7) : c.biases ? 6 : 5;
    // Shapes are [E, N, blocks, block bytes]; the default fc1 becomes [4, 32, 2, 34].
    auto packed = [](BlockFormat f, const std::vector<uint8_t>& b, uint64_t e, uint64_t n, uint64_t k) {
      return HostTensor::of<uint8_t>({e, n, k / f.values_per_block(), f.block_bytes()}, b);
    };
    std::vector<uint64_t> xdims{c.rows, c.hidden};
    if (c.rank3) xdims = {1, c.rows, c.hidden};
    // The order is the operator's positional order, slots 0 to 8, which present() and the failure
    // cases index by number.
    inputs = {HostTensor::of<float>(xdims, x),
              HostTensor::of<float>({c.rows, c.experts}, logits),
              packed(c.f1, w1, c.experts, fc1_out, c.hidden),
              HostTensor::of<float>({c.experts, fc1_out}, b1),
              packed(c.f2, w2, c.experts, c.hidden, c.inter),
              HostTensor::of<float>({c.experts, c.hidden}, b2),
              packed(c.f3, w3, c.experts, c.inter, c.hidden),
              HostTensor::of<float>({c.experts, c.inter}, b3),
              HostTensor::of<float>({c.rows, c.experts}, rw)};
  }

  // Builds the node anew on each call, with the slot number as value id. 50 lies outside the input
  // ids, so the output cannot collide with one of them.
  tarnel_ir::Node node() const {
    std::vector<std::optional<ValueId>> ins;
    for (size_t i = 0; i < n_inputs; ++i) ins.push_back(present(i) ? std::optional(ValueId(i)) : std::nullopt);
    tarnel_ir::Node node("BlockQuantizedMoE", ins, {ValueId(50)});
    node.domain = "pkg.vorq";
    node.attributes.emplace("k", Attribute::Int(c.k));
    node.attributes.emplace("activation_type", Attribute::String(c.activation));
    node.attributes.emplace("swiglu_fusion", Attribute::Int(c.fusion));
    node.attributes.emplace("normalize_routing_weights", Attribute::Int(c.normalize));
    node.attributes.emplace("fc1_format", Attribute::String(std::string(c.f1.name())));
    node.attributes.emplace("fc2_format", Attribute::String(std::string(c.f2.name())));
    // Written only when fc3 is wired, because the attribute contract refuses a format without its
    // weights.
    if (c.fc3) node.attributes.emplace("fc3_format", Attribute::String(std::string(c.f3.name())));
    return node;
  }
  // Decides for both node() and views() which slots are wired, so the node and the runtime tensors
  // cannot disagree. The fc3 bias in slot 7 needs both flags.
  bool present(size_t i) const {
    if (i == 3 || i == 5) return c.biases;
    if (i == 6) return c.fc3;
    if (i == 7) return c.fc3 && c.biases;
    if (i == 8) return c.router_weights;
    return true;
  }
  // Returns pointers into inputs, with nullptr for an omitted slot. Later edits to inputs[i] show
  // through them, which the failure cases rely on. The layer must outlive the result.
  std::vector<const HostTensor*> views() const {
    std::vector<const HostTensor*> v;
    for (size_t i = 0; i < n_inputs; ++i) v.push_back(present(i) ? &inputs[i] : nullptr);
    return v;
  }

  // The layer in double, from per-expert decoded weights.
  std::vector<double> reference() const {
    moe::MoeAttributes attrs = *moe::MoeAttributes::from_node_impl(node(), false);
    const uint64_t h = c.hidden, e_count = c.experts;
    std::vector<double> out(c.rows * h, 0.0);
    for (uint64_t r = 0; r < c.rows; ++r) {
      const float* lg = &logits[r * e_count];
      std::vector<uint64_t> order(e_count);
      std::iota(order.begin(), order.end(), 0);
      // The stable sort lets the lower expert index win a tie between equal logits.
      std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return lg[a] > lg[b]; });
      // Assumes k <= experts: a larger k would pad the list with expert 0.
      order.resize(static_cast<size_t>(c.k));
      double denom = 0, chosen = 0;
      // The softmax runs over all experts, not just the chosen ones. Subtracting the largest logit
      // keeps each exponent at or below 0 and cancels in the quotient. Logits 2, 1, 0 give 1 +
      // 0.368 + 0.135 = 1.503, so with k = 2 the weights are 0.665 and 0.245.
      for (uint64_t e = 0; e < e_count; ++e) denom += std::exp(double(lg[e]) - double(lg[order[0]]));
      std::vector<double> w(order.size());
      for (size_t i = 0; i < order.size(); ++i) {
        // Router weights replace the softmax values only; which experts run is still decided by
        // the logits.
        w[i] = c.router_weights ? rw[r * e_count + order[i]]
                                : std::exp(double(lg[order[i]]) - double(lg[order[0]])) / denom;
        chosen += w[i];
      }
      // Without this step the weights of the chosen experts need not sum to 1. In the example
      // above, 0.665 and 0.245 become 0.731 and 0.269.
      if (c.normalize) {
        for (double& v : w) v /= chosen;
      }
      for (size_t i = 0; i < order.size(); ++i) {
        const uint64_t e = order[i];
        // Only experts that the row selected are decoded, again for each row, which keeps the
        // reference simple at the cost of repeated work.
        const auto f1 = reference_expert(c.f1, w1, e, fc1_out, h);
        const auto f2 = reference_expert(c.f2, w2, e, h, c.inter);
        const auto f3 = c.fc3 ? reference_expert(c.f3, w3, e, c.inter, h) : std::vector<float>();
        // Computes y = W * in + bias for expert e, with W as row-major N x K and the sum held in
        // double. The bias tensor holds one row of n_out values per expert.
        auto linear = [&](const std::vector<float>& wt, const float* in, uint64_t n_out, uint64_t k_in,
                          const std::vector<float>& bias) {
          std::vector<double> y(n_out);
          for (uint64_t o = 0; o < n_out; ++o) {
            // The bias vectors are filled even when they are not wired, so the flag has to be
            // tested here.
            double s = c.biases ? bias[e * n_out + o] : 0.0;
            for (uint64_t q = 0; q < k_in; ++q) s += double(wt[o * k_in + q]) * in[q];
            y[o] = s;
          }
          return y;
        };
        const std::vector<double> a1 = linear(f1, &x[r * h], fc1_out, h, b1);
        // Kept in float because the activation helpers are called on float values; only the linear
        // sums around them run in double.
        std::vector<float> act(c.inter);
        // The form follows from the activation, the fusion mode and whether fc3 exists, and
        // decides where the second branch comes from.
        const moe::NetworkForm form = moe::network_form(attrs, c.fc3);
        if (form == moe::NetworkForm::Plain) {
          for (uint64_t j = 0; j < c.inter; ++j) act[j] = moe::activate(attrs.activation, float(a1[j]));
        } else if (form == moe::NetworkForm::SeparateGate) {
          // fc3 reads the same input row as fc1, and its output becomes the second argument of the
          // gate function.
          const std::vector<double> a3 = linear(f3, &x[r * h], c.inter, h, b3);
          for (uint64_t j = 0; j < c.inter; ++j) act[j] = moe::gated(float(a1[j]), float(a3[j]), attrs);
        } else {
          for (uint64_t j = 0; j < c.inter; ++j) {
            // With inter = 32 and j = 3, the interleaved form pairs outputs 6 and 7, while the
            // halves form pairs 3 and 35.
            const bool il = c.fusion == 1;
            act[j] = moe::gated(float(a1[il ? 2 * j : j]), float(a1[il ? 2 * j + 1 : j + c.inter]), attrs);
          }
        }
        // fc2 brings the inter activations back to hidden width. Each expert adds to the row, so
        // out has to start at zero.
        const std::vector<double> y = linear(f2, act.data(), h, c.inter, b2);
        for (uint64_t q = 0; q < h; ++q) out[r * h + q] += w[i] * y[q];
      }
    }
    return out;
  }
};

// A refused node is recorded as a test failure and yields nullptr, so callers must assert the
// pointer before they use it.
std::unique_ptr<tarnel_ep_api::Kernel> make_kernel(const tarnel_ir::Node& node) {
  auto k = BlockQuantizedMoEFactory().create(node, {});
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
  return k ? std::move(*k) : nullptr;
}

// Between them the configs reach the plain, separately gated and fused forms, inputs of rank 2 and
// 3, and routing with and without router weights. "gelu k4=E normalized" selects every expert, so
// there normalization divides by a sum that is already 1.
TEST(BlockQuantizedMoe, MatchesTheDequantizedDenseReference) {
  const Config configs[] = {
      {.name = "relu k2"},
      {.name = "identity k1 biases rank3", .activation = "identity", .k = 1, .biases = true, .rank3 = true},
      {.name = "gelu k4=E normalized", .activation = "gelu", .k = 4, .normalize = true},
      {.name = "silu plain", .activation = "silu", .experts = 6, .rows = 9},
      {.name = "silu gated iq4_nl/mxfp4",
       .activation = "silu",
       .biases = true,
       .fc3 = true,
       .f1 = BlockFormat::Iq4Nl,
       .f3 = BlockFormat::Mxfp4},
      {.name = "swiglu unfused", .activation = "swiglu", .fc3 = true, .f2 = BlockFormat::Mxfp4},
      {.name = "swiglu interleaved", .activation = "swiglu", .fusion = 1, .biases = true},
      {.name = "swiglu halves router weights",
       .activation = "swiglu",
       .fusion = 2,
       .k = 3,
       .router_weights = true,
       .normalize = true,
       .f1 = BlockFormat::Iq4Nl},
      {.name = "router weights unnormalized", .router_weights = true},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    const Layer layer(c);
    auto kernel = make_kernel(layer.node());
    ASSERT_TRUE(kernel);
    // The output takes the input's dims, including the leading 1 of the rank 3 config.
    HostTensor out = HostTensor::filled(DataType::Float32, layer.inputs[0].spec.dims);
    ASSERT_EQ(tarnel_test::run_kernel(*kernel, layer.views(), {&out}), "ok");
    const std::vector<float> got = out.values<float>();
    const std::vector<double> want = layer.reference();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The bound is absolute near zero and relative for large values: 2e-4 at 0 and 2.2e-3 at 10.
      // It leaves room for float rounding against the double reference.
      ASSERT_NEAR(got[i], want[i], 2e-4 * (1.0 + std::abs(want[i]))) << i;
    }
  }
}

TEST(BlockQuantizedMoe, ConstantWeightsAreExpandedOnceAndOnlyForRoutedExperts) {
  // silu with fc3 gives three projections per expert, and the default k = 2 routes each row to two
  // of the six experts.
  const Config c{.name = "routed", .activation = "silu", .experts = 6, .fc3 = true};
  Layer layer(c);
  // Every row prefers experts 4 and 1.
  for (uint64_t r = 0; r < c.rows; ++r) layer.logits[r * c.experts + 4] = 9, layer.logits[r * c.experts + 1] = 8;
  // The HostTensor was built from the old logits, so it has to be made again for the kernel to see
  // the new ones. The random logits stay within [-2, 2], so 9 and 8 take the top two places in
  // each row.
  layer.inputs[1] = HostTensor::of<float>({c.rows, c.experts}, layer.logits);
  auto kernel = make_kernel(layer.node());
  ASSERT_TRUE(kernel);
  // The flags go by input slot: 2, 4 and 6 are the packed weights. They are set before the first
  // run so that its expansions are already kept.
  kernel->set_constant_inputs({false, false, true, false, true, false, true});
  HostTensor out = HostTensor::filled(DataType::Float32, {c.rows, c.hidden});
  const uint64_t before = BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load();
  ASSERT_EQ(tarnel_test::run_kernel(*kernel, layer.views(), {&out}), "ok");
  EXPECT_EQ(BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load() - before, 6u);  // 2 experts x 3 projections
  const std::vector<float> first = out.values<float>();
  // The second run must find its six matrices in the cache and reproduce the first result exactly.
  ASSERT_EQ(tarnel_test::run_kernel(*kernel, layer.views(), {&out}), "ok");
  EXPECT_EQ(BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load() - before, 6u);
  EXPECT_EQ(out.values<float>(), first);

  // Without the constant flags every call expands again.
  auto fresh = make_kernel(layer.node());
  ASSERT_EQ(tarnel_test::run_kernel(*fresh, layer.views(), {&out}), "ok");
  ASSERT_EQ(tarnel_test::run_kernel(*fresh, layer.views(), {&out}), "ok");
  // 6 from the first kernel plus 2 runs * 6 from the fresh one makes 18.
  EXPECT_EQ(BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load() - before, 18u);
}

TEST(BlockQuantizedMoe, ConcurrentExecutionsShareEachExpansion) {
  // k equals the expert count, so each row uses all four experts and the expected number of
  // expansions does not depend on the random logits.
  const Config c{.name = "concurrent", .k = 4, .hidden = 256, .inter = 128, .rows = 16};
  const Layer layer(c);
  auto kernel = make_kernel(layer.node());
  ASSERT_TRUE(kernel);
  kernel->set_constant_inputs({false, false, true, false, true});
  const uint64_t before = BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load();
  // The threads share the kernel and the constant layer, but each one writes to its own output
  // tensor.
  std::vector<HostTensor> outs(6, HostTensor::filled(DataType::Float32, {c.rows, c.hidden}));
  std::vector<std::thread> threads;
  for (HostTensor& out : outs) {
    threads.emplace_back([&] { EXPECT_EQ(tarnel_test::run_kernel(*kernel, layer.views(), {&out}), "ok"); });
  }
  // The join comes first: until the threads have ended, neither the counter nor the outputs are
  // final.
  for (std::thread& t : threads) t.join();
  // If threads that miss at the same moment each expanded the matrix themselves, the count would
  // exceed 8.
  EXPECT_EQ(BLOCK_QUANT_MOE_DENSE_EXPANSIONS.load() - before, 8u);  // 4 experts x 2 projections
  for (const HostTensor& out : outs) EXPECT_EQ(out.bytes, outs[0].bytes);
}

// The kernel is created from an unchanged node, so each fault appears only at execution. The last
// case damages the scale of expert 2 at byte 2 * 32 * 2 * 17 = 2176; its k = 4 routes rows to all
// four experts, so that block is certain to be decoded.
TEST(BlockQuantizedMoe, ExecutionFailuresLeaveTheOutputUntouched) {
  struct Case {
    const char* what;
    Config c;
    // Receives the layer, the input pointers and the output, so a case can spoil a tensor, drop or
    // add an input, or alter the output spec.
    std::function<void(Layer&, std::vector<const HostTensor*>&, HostTensor&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"4 inputs",
       {.name = ""},
       [](Layer&, auto& v, HostTensor&) { v.resize(4); },
       "kernel execution failed: BlockQuantizedMoE: expected 5..=9 inputs, got 4"},
      {"f16 output",
       {.name = ""},
       [](Layer&, auto&, HostTensor& o) { o.spec.dtype = DataType::Float16; },
       exec_error("BlockQuantizedMoE: output dtype Float16 unsupported; expected Float32")},
      {"absent router",
       {.name = ""},
       [](Layer&, auto& v, HostTensor&) { v[1] = nullptr; },
       exec_error("BlockQuantizedMoE: required input 1 ('router_logits') is absent")},
      {"k above E",
       {.name = "", .k = 5},
       [](Layer&, auto&, HostTensor&) {},
       exec_error("BlockQuantizedMoE: requires 0 < k <= num_experts, got k=5 and num_experts=4")},
      {"output shape",
       {.name = ""},
       [](Layer&, auto&, HostTensor& o) {
         // 1 * 5 * 64 holds the same 320 values as [5, 64]; the shapes must match exactly, not
         // just in size.
         o.spec.dims = {1, 5, 64};
       },
       exec_error("BlockQuantizedMoE: output shape [1, 5, 64] must equal input shape [5, 64]")},
      {"router rows",
       {.name = ""},
       [](Layer& l, auto& v, HostTensor&) {
         // [4, 5] has as many values as the correct [5, 4], so the row count is what gives it
         // away.
         l.inputs[1].spec.dims = {4, 5};
         v[1] = &l.inputs[1];
       },
       exec_error("BlockQuantizedMoE: router_logits rows 4 must equal flattened input rows 5")},
      {"fc2 shape",
       {.name = ""},
       [](Layer& l, auto&, HostTensor&) {
         // With inter = 32 fc2 has 32 / 32 = 1 block per row, not 2.
         l.inputs[4].spec.dims = {4, 64, 2, 34};
       },
       exec_error("BlockQuantizedMoE: input 4 ('fc2_experts_weights') must have shape [4, 64, 1, 34], got [4, 64, "
                  "2, 34]")},
      {"bias shape",
       {.name = "", .biases = true},
       [](Layer& l, auto&, HostTensor&) {
         // 32 is the inter width; the fc2 bias follows the hidden size of 64.
         l.inputs[5].spec.dims = {4, 32};
       },
       exec_error("BlockQuantizedMoE: fc2_experts_bias must have shape [4, 64], got [4, 32]")},
      {"fc3 bias alone",
       {.name = "", .router_weights = true},
       [](Layer& l, auto& v, HostTensor&) { v[7] = &l.inputs[7]; },
       exec_error("BlockQuantizedMoE: fc3_experts_bias requires fc3_experts_weights")},
      {"router weights shape",
       {.name = "", .router_weights = true},
       [](Layer& l, auto&, HostTensor&) {
         l.inputs[8].spec.dims = {4, 5};
       },
       exec_error("BlockQuantizedMoE: router_weights must have shape [5, 4], got [4, 5]")},
      {"reserved mxfp4 scale in a routed expert",
       {.name = "", .k = 4, .f1 = BlockFormat::Mxfp4},
       [](Layer& l, auto&, HostTensor&) { l.inputs[2].bytes[2 * 32 * 2 * 17] = 255; },  // expert 2, first block
       exec_error("block dequantization: FP4 E2M1 block uses reserved E8M0 scale exponent 0xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer layer(c.c);
    auto kernel = make_kernel(layer.node());
    ASSERT_TRUE(kernel);
    HostTensor out = HostTensor::filled(DataType::Float32, {5, 64}, 0x7f);
    // The pointers are taken before the change. Edits to the layer's tensors reach the kernel
    // through them, while edits to the list itself stay in this vector.
    std::vector<const HostTensor*> views = layer.views();
    c.change(layer, views, out);
    // Copied after the change, so the comparison covers exactly the bytes that the kernel was
    // given.
    const std::vector<uint8_t> sentinel = out.bytes;
    EXPECT_EQ(tarnel_test::run_kernel(*kernel, views, {&out}), c.message);
    EXPECT_EQ(out.bytes, sentinel);
  }
}

// Checks node metadata alone, with no tensors involved. The refusals range from attributes the
// operator does not have, through wrong types and values, to a fc3_format that disagrees with the
// wiring of slot 6.
TEST(BlockQuantizedMoe, AttributeContract) {
  struct Case {
    const char* what;
    std::function<void(tarnel_ir::Node&)> change;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](tarnel_ir::Node&) {}, ""},
      {"sparse mixer", [](tarnel_ir::Node& n) { n.attributes.emplace("use_sparse_mixer", Attribute::Int(0)); },
       "BlockQuantizedMoE: attribute 'use_sparse_mixer' is not part of the BlockQuantizedMoE ABI"},
      {"layout 2", [](tarnel_ir::Node& n) { n.attributes.emplace("block_layout_version", Attribute::Int(2)); },
       "BlockQuantizedMoE: block_layout_version must be 1, got 2"},
      {"layout float", [](tarnel_ir::Node& n) { n.attributes.emplace("block_layout_version", Attribute::Float(1)); },
       "BlockQuantizedMoE: attribute 'block_layout_version' must be an integer"},
      {"layout 1", [](tarnel_ir::Node& n) { n.attributes.emplace("block_layout_version", Attribute::Int(1)); }, ""},
      {"no fc1 format", [](tarnel_ir::Node& n) { n.attributes.erase("fc1_format"); },
       "BlockQuantizedMoE: missing required string attribute 'fc1_format'"},
      {"int fc2 format", [](tarnel_ir::Node& n) { n.attributes.insert_or_assign("fc2_format", Attribute::Int(1)); },
       "BlockQuantizedMoE: attribute 'fc2_format' must be a UTF-8 string"},
      {"unknown format",
       [](tarnel_ir::Node& n) { n.attributes.insert_or_assign("fc1_format", Attribute::String("q4_0")); },
       "pkg.vorq::BlockQuantizedMatMul: unsupported format 'q4_0'; supported formats are mxfp4, iq4_nl, iq4_xs, "
       "iq3_s, iq3_xxs, iq2_s, iq2_xs, iq2_xxs, iq1_s, iq1_m, q2_k, q3_k, q5_k, q6_k, and q8_0"},
      {"fc3 format unwired",
       [](tarnel_ir::Node& n) {
         // Growing the list to 9 adds omitted slots only. Slot 6 then exists but is not wired, so
         // the format must still be refused.
         n.inputs.resize(9);
         n.attributes.emplace("fc3_format", Attribute::String("q8_0"));
       },
       "BlockQuantizedMoE: fc3_format is only valid when fc3_experts_weights is wired"},
      {"fc3 wired without format", [](tarnel_ir::Node& n) { n.inputs.resize(7), n.inputs[6] = ValueId(6); },
       "BlockQuantizedMoE: fc3_experts_weights is wired but the required fc3_format attribute is missing"},
      {"six inputs", [](tarnel_ir::Node& n) { n.inputs.resize(6); }, ""},
      {"moe attribute", [](tarnel_ir::Node& n) { n.attributes.insert_or_assign("k", Attribute::Int(0)); },
       "MoE: k must be > 0, got 0"},
  };
  const Layer layer(Config{.name = ""});
  for (const Case& c : cases) {
    // Each case edits its own copy of the valid five-input node.
    tarnel_ir::Node node = layer.node();
    c.change(node);
    auto m = validate_metadata(node, std::nullopt);
    if (c.message.empty()) {
      // error() may be read only when there is no value, hence the test inside the message.
      EXPECT_TRUE(m.has_value()) << c.what << ": " << (m ? "" : m.error().message());
    } else {
      ASSERT_FALSE(m.has_value()) << c.what;
      // The case texts leave out the common execution prefix; exec_error adds it.
      EXPECT_EQ(m.error().message(), exec_error(c.message)) << c.what;
    }
  }
}

// Runs the claim check on a whole node, with attributes and static shapes together, and expects
// refusals to carry the same prefix as execution errors.
TEST(BlockQuantizedMoe, ClaimRefusesWithTheContractText) {
  const Layer layer(Config{.name = ""});
  using tarnel_test::S;
  // These are the default layer's sizes: E = 4, hidden 64, inter 32. fc1 therefore has 64 / 32 = 2
  // blocks and fc2 has 32 / 32 = 1.
  const tarnel_test::Shapes shapes{
      {S(5), S(64)}, {S(5), S(4)}, {S(4), S(32), S(2), S(34)}, {}, {S(4), S(64), S(1), S(34)}};
  tarnel_test::Types types{DataType::Float32, DataType::Float32, DataType::Uint8, DataType::Undefined, DataType::Uint8};
  tarnel_ir::Node node = layer.node();
  node.inputs[3].reset();
  // nullopt means that the node can be claimed. This has to hold first, so that the refusal below
  // can be put down to the dtype change alone.
  EXPECT_EQ(unsupported_reason(node, shapes, types), std::nullopt);
  types[0] = DataType::Float16;
  EXPECT_EQ(unsupported_reason(node, shapes, types),
            exec_error("BlockQuantizedMoE: input 0 ('input') dtype Float16 unsupported; expected Float32"));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::block_quantized_moe
