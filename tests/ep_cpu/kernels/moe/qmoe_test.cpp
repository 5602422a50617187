/*
 * Checks the integer-quantised QMoE kernel from its overflow-checked arithmetic up to whole calls.
 * Claim tests compare refusal texts for attributes, element types and wiring, and the
 * dequantisation tests recompute weights from the packed bytes. Execution tests build a QLayer,
 * turn its tensors into views that may be marked as mapped, and run a kernel whose experts come
 * from a ScriptedSource that counts leases and can fail one. The output of the direct path is the
 * reference that the offload paths must match exactly. Metrics are shared by the whole process, so
 * tests compare them with a value read beforehand; switches come from environment variables, which
 * tests clear again.
 */
#include "ep_cpu/kernels/moe/qmoe.h"

#include <stdlib.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/moe/qmoe_checks.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ep_cpu/weight_offload.h"

namespace qmoe_test {

using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;
using tarnel_test::node_with;
using namespace tarnel_ep_cpu::kernels::qmoe;
using tarnel_ep_api::TensorBacking;
using tarnel_ep_api::TensorView;

std::string message_of(const tarnel_ep_api::EpError& e) { return e.message(); }

TEST(QMoEChecks, CheckedArithmetic) {
  // One more than the largest signed 64-bit value. As a length it fails differently by index: at 0
  // the length itself is too large, at 1 the range starts at 2^63 and ends at 2^64, and at 2 even
  // the start is 2^64.
  const uint64_t big = uint64_t{1} << 63;
  EXPECT_EQ(message_of(checked_range(0, big, "x").error()), exec_error("QMoE: x exceeds isize::MAX"));
  EXPECT_EQ(message_of(checked_range(1, big, "x").error()), exec_error("QMoE: x end offset overflow"));
  EXPECT_EQ(message_of(checked_range(2, big, "x").error()), exec_error("QMoE: x start offset overflow"));
  // The leading zero must not hide the overflow: the other two factors alone make 2^80, so the
  // shape is refused although its product would be 0.
  const uint64_t huge[] = {0, uint64_t{1} << 40, uint64_t{1} << 40};
  EXPECT_EQ(message_of(checked_product(huge, "p").error()), exec_error("QMoE: p overflow"));
  const uint64_t zero[] = {0, 5};
  EXPECT_EQ(*checked_product(zero, "p"), 0u);
  const uint64_t dims[] = {3, 5};
  // The result counts elements, 3 * 5 = 15, and not the fewer bytes that 4-bit values would take.
  EXPECT_EQ(*checked_tensor_layout("input 2", dims, DataType::Uint4), 15u);
  // With zero rows there is no range to check, so the oversized row passes; with two rows it is
  // refused.
  EXPECT_TRUE(preflight_row_ranges(0, big, "r"));
  EXPECT_FALSE(preflight_row_ranges(2, big, "r"));
  // A present attribute of the wrong type is an error and does not fall back to the default of 1.
  // The default applies when the attribute is missing, as in the next check.
  EXPECT_EQ(message_of(int_attr(node_with("QMoE", {{"k", Attribute::Float(1)}}), "k", 1).error()),
            exec_error("QMoE: attribute k must be an integer"));
  EXPECT_EQ(*int_attr(node_with("QMoE"), "k", 7), 7);
}

// With the default empty type list no element type is refused, so the attribute cases can reach
// "ok".
std::string reason(std::vector<std::pair<std::string, Attribute>> attrs, std::vector<DataType> types = {}) {
  auto why = unsupported_reason(node_with("QMoE", std::move(attrs)), types);
  return why ? *why : "ok";
}

TEST(QMoEAttributes, ClaimTimeContract) {
  const auto bs = [](int64_t v) { return std::pair<std::string, Attribute>{"block_size", Attribute::Int(v)}; };
  const auto bits = [](int64_t v) { return std::pair<std::string, Attribute>{"expert_weight_bits", Attribute::Int(v)}; };
  // A node without block_size is refused as if it had given 0, so every accepted node here must
  // set it.
  EXPECT_EQ(reason({}), exec_error("QMoE: block_size must be a power of two and at least 16, got 0"));
  // Each value breaks one half of the rule: 8 is a power of two but too small, 48 is large enough
  // but no power of two.
  for (int64_t b : {8, 48}) {
    EXPECT_EQ(reason({bs(b)}),
              exec_error("QMoE: block_size must be a power of two and at least 16, got " + std::to_string(b)));
  }
  for (int64_t b : {16, 32, 128}) EXPECT_EQ(reason({bs(b)}), "ok");
  // The width must be in the set itself: 16 is a power of two and still refused. A missing width
  // is accepted, as the block_size cases above show.
  for (int64_t b : {3, 0, -4, 16}) {
    EXPECT_EQ(reason({bs(32), bits(b)}),
              exec_error("QMoE: expert_weight_bits must be one of {1, 2, 4, 8}, got " + std::to_string(b)));
  }
  for (int64_t b : {1, 2, 4, 8}) EXPECT_EQ(reason({bs(32), bits(b)}), "ok");
  EXPECT_EQ(reason({bs(32), {"expert_weight_bits", Attribute::Float(4)}}),
            exec_error("QMoE: attribute expert_weight_bits must be an integer"));
  for (const char* q : {"INT", "int4"}) {
    EXPECT_EQ(reason({bs(32), {"quant_type", Attribute::String(q)}}),
              exec_error(std::string("QMoE: quant_type='") + q +
                         "' is unsupported; this kernel implements integer affine QMoE only"));
  }
  EXPECT_EQ(reason({bs(32), {"quant_type", Attribute::Int(1)}}),
            exec_error("QMoE: attribute quant_type must be a string"));
  // The shared MoE attributes keep their own prefix.
  EXPECT_EQ(reason({bs(32), {"k", Attribute::Int(0)}}), exec_error("MoE: k must be > 0, got 0"));
}

// The kernel takes Float32 activations only; a Float16 node must stay with
// the host instead of failing after it was claimed.
TEST(QMoEAttributes, ClaimDeclinesElementTypesTheKernelRefuses) {
  const std::pair<std::string, Attribute> bs = {"block_size", Attribute::Int(32)};
  const DataType F32 = DataType::Float32, U8 = DataType::Uint8, F16 = DataType::Float16;
  // Types follow the input positions: input, router, then codes, scales and bias of fc1, then
  // codes and scales of fc2. In the last list position 9 holds the fc3 scales. Type refusals come
  // without the execution-error wrapper that the attribute refusals have.
  EXPECT_EQ(reason({bs}, {F32, F32, U8, F32, F32, U8, F32}), "ok");
  EXPECT_EQ(reason({bs}, {F16, F16, U8, F16, F16, U8, F16}), "QMoE: input requires Float32, got Float16");
  EXPECT_EQ(reason({bs}, {F32, F32, U8, F32, F32, U8, F32, F32, U8, F16}),
            "QMoE: fc3_scales requires Float32, got Float16");
}

TEST(QMoEAttributes, ClaimDeclinesWiringEveryCallRefuses) {
  // Builds a node with count positions, of which the listed ones are wired. A valid block_size is
  // always set, because its absence alone would be refused.
  auto node = [](size_t count, std::vector<size_t> wired, const char* act) {
    std::vector<std::optional<tarnel_ir::ValueId>> inputs(count);
    for (size_t p : wired) inputs[p] = tarnel_ir::ValueId(static_cast<uint32_t>(p));
    tarnel_ir::Node n("QMoE", std::move(inputs), {});
    n.attributes.emplace("block_size", Attribute::Int(32));
    n.attributes.emplace("activation_type", Attribute::String(act));
    auto why = unsupported_reason(n);
    return why ? *why : std::string("ok");
  };
  // The positions a two-projection layer needs: input, router, and codes and scales for fc1 and
  // fc2. Position 4, the fc1 bias, is left out and the node is still accepted.
  const std::vector<size_t> base = {0, 1, 2, 3, 5, 6};
  EXPECT_EQ(node(7, base, "relu"), "ok");
  std::vector<size_t> fp4 = base;
  fp4.push_back(15);
  EXPECT_EQ(node(16, fp4, "relu"),
            exec_error("QMoE: input 15 is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel"));
  EXPECT_EQ(node(16, base, "relu"), "ok");  // listed but not wired
  EXPECT_EQ(node(7, base, "swiglu"), exec_error("QMoE: unfused swiglu requires input 8 fc3_experts_weights"));
  // The gate's codes at position 8 and its scales at position 9 belong together: codes alone are
  // refused, and adding the scales makes the silu node acceptable.
  std::vector<size_t> gate = base;
  gate.push_back(8);
  EXPECT_EQ(node(10, gate, "silu"), exec_error("QMoE: fc3_experts_weights requires input 9 fc3_scales"));
  gate.push_back(9);
  EXPECT_EQ(node(10, gate, "silu"), "ok");
  std::vector<size_t> zp3 = base;
  // The zero points of fc3 are at position 13. They are refused because of the activation,
  // although the gate's weights are not wired either.
  zp3.push_back(13);
  EXPECT_EQ(node(14, zp3, "gelu"), exec_error("QMoE: fc3_zero_points is only valid for unfused swiglu or silu gated-GLU"));
}

class QMoESwitches : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. The variables belong to the whole process, so one left set
  // would change the kernels that later tests create.
  void TearDown() override {
    unsetenv("ZENDRA_WEIGHT_OFFLOAD");
    unsetenv("ZENDRA_WEIGHT_OFFLOAD_PREFETCH");
  }
  // The reference points into the kernel member, which the next call replaces. Use it at once and
  // do not keep it across another make().
  const QMoEKernel& make() {
    auto k = QMoEFactory().create(node_with("QMoE", {{"block_size", Attribute::Int(32)}}), {});
    EXPECT_TRUE(k);
    kernel = std::move(*k);
    return *kernel->as<QMoEKernel>();
  }
  std::unique_ptr<tarnel_ep_api::Kernel> kernel;
};

TEST_F(QMoESwitches, ReadAtKernelCreation) {
  EXPECT_FALSE(make().weight_offload());
  EXPECT_TRUE(make().prefetch());
  setenv("ZENDRA_WEIGHT_OFFLOAD", "1", 1);
  // A new kernel is made after each change of a variable, since the switches are read when the
  // kernel is created.
  EXPECT_TRUE(make().weight_offload());
  for (const char* off : {"01", "yes", "1 ", ""}) {
    setenv("ZENDRA_WEIGHT_OFFLOAD", off, 1);
    EXPECT_FALSE(make().weight_offload()) << '"' << off << '"';
  }
  setenv("ZENDRA_WEIGHT_OFFLOAD_PREFETCH", "0", 1);
  EXPECT_FALSE(make().prefetch());
  for (const char* on : {"", "false", "00"}) {
    setenv("ZENDRA_WEIGHT_OFFLOAD_PREFETCH", on, 1);
    EXPECT_TRUE(make().prefetch()) << '"' << on << '"';
  }
}

// Views of test buffers; `mapped` marks them as regions of a memory-mapped
// weight file, each its own region.
struct Views {
  std::vector<TensorView> views;
  void add(const HostTensor* t, bool mapped, uint64_t id) {
    // An absent input still takes up a default view, so the inputs after it keep their positions.
    if (!t) {
      views.push_back(TensorView{});
      return;
    }
    // The view points at the tensor's own buffer, so the HostTensor must outlive this object.
    // Marking it as mapped changes the backing fields and leaves the data where it is.
    TensorView v = t->in();
    if (mapped) {
      v.backing.kind = TensorBacking::Kind::ExternalPacked;
      v.backing.packed_id = id;
    }
    views.push_back(v);
  }
};

// The generator is passed by reference and advances with each call, so the contents of a tensor
// depend on the order in which tensors are built.
std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::vector<float> random_floats(size_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(QuantizedExperts, DequantizesEveryBitWidth) {
  struct Case {
    uint64_t bits, in, block;
    bool zp;
  };
  // The 2-bit case has 48 / 16 = 3 blocks with four zero points to a byte, so its zero-point byte
  // is only partly used. The cases without zero points check the implied midpoint.
  for (const Case& c : {Case{4, 64, 16, true}, Case{8, 32, 16, false}, Case{1, 32, 16, false}, Case{2, 48, 16, true}}) {
    std::mt19937 rng(static_cast<uint32_t>(c.bits));
    // pack is the number of codes in a byte, and zcols rounds up so that a partly filled byte
    // still counts: at 4 bits, 64 / 16 = 4 blocks need 2 bytes, and at 2 bits, 3 blocks need 1.
    const uint64_t E = 2, rows = 3, pack = 8 / c.bits, blocks = c.in / c.block, zcols = (blocks + pack - 1) / pack;
    const HostTensor packed = HostTensor::of<uint8_t>({E, rows, c.in / pack}, random_bytes(E * rows * c.in / pack, rng));
    const HostTensor scales = HostTensor::of<float>({E, rows, blocks}, random_floats(E * rows * blocks, rng, 0.5f, 2.0f));
    const HostTensor zps = HostTensor::of<uint8_t>({E, rows, zcols}, random_bytes(E * rows * zcols, rng));
    const TensorView zv = zps.in();
    auto q = QuantizedExperts::create("fc1", packed.in(), scales.in(), c.zp ? &zv : nullptr, E, rows, c.in, c.bits,
                                      c.block, false);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->zero_point_cols, zcols);
    // There is one catalog per stored tensor: codes, scales and, when given, zero points.
    EXPECT_EQ(q->catalogs.size(), c.zp ? 3u : 2u);
    // Expert 1 is used and not expert 0, so a missing expert offset would show up as wrong values.
    auto w = q->dequantize_expert(1);
    ASSERT_TRUE(w);
    const std::vector<uint8_t> code = packed.bytes, z = zps.bytes;
    const std::vector<float> s = scales.values<float>();
    for (uint64_t r = 0; r < rows; ++r) {
      // Rows of all experts lie one after another, so row r of expert 1 is row 3 + r of the
      // tensor.
      const uint64_t g = rows + r;
      for (uint64_t k = 0; k < c.in; ++k) {
        const uint64_t b = k / c.block;
        const uint32_t mask = (1u << c.bits) - 1;
        // Codes are packed from the low bits up. At 4 bits, column 3 is in byte 3 / 2 = 1 and is
        // shifted by (3 % 2) * 4 = 4, the upper half of that byte.
        const uint32_t qv = (code[g * (c.in / pack) + k / pack] >> ((k % pack) * c.bits)) & mask;
        // Zero points are packed like the codes, one per block. Without them the midpoint is used:
        // 128 at 8 bits, and 1 at 1 bit, where codes 0 and 1 stand for -1 and 0 times the scale.
        const uint32_t zv_ = c.zp ? (z[g * zcols + b / pack] >> ((b % pack) * c.bits)) & mask : 1u << (c.bits - 1);
        const float expected = (static_cast<float>(qv) - static_cast<float>(zv_)) * s[g * blocks + b];
        // The comparison is exact, so the kernel must subtract before it scales, in f32, as done
        // here.
        ASSERT_EQ(w->data()[r * c.in + k], expected) << c.bits << " bits, row " << r << " col " << k;
      }
    }
    EXPECT_EQ(message_of(q->dequantize_expert(E).error()), exec_error("QMoE: routed expert 2 is out of range for 2 experts"));
  }
}

TEST(QuantizedExperts, LayoutErrors) {
  const HostTensor packed = HostTensor::filled(DataType::Uint8, {2, 4, 50});
  const HostTensor scales = HostTensor::filled(DataType::Float32, {2, 4, 6});
  // 100 features at 4 bits fill 50 whole bytes, so the packing is fine, but 100 is no multiple of
  // 16 and the last block would be incomplete.
  EXPECT_EQ(message_of(QuantizedExperts::create("fc1", packed.in(), scales.in(), nullptr, 2, 4, 100, 4, 16, false).error()),
            exec_error("QMoE: fc1 input features 100 must be divisible by block_size 16"));
  // 7 features break both rules, being a multiple of neither 8 nor 16; the packing rule is the one
  // reported.
  EXPECT_EQ(message_of(QuantizedExperts::create("fc1", packed.in(), scales.in(), nullptr, 2, 4, 7, 1, 16, false).error()),
            exec_error("QMoE: fc1 input features 7 must be divisible by pack_size 8"));
  const HostTensor wide = HostTensor::filled(DataType::Uint8, {2, 4, 33});
  const HostTensor s4 = HostTensor::filled(DataType::Float32, {2, 4, 4});
  // 64 features at 4 bits take 32 bytes, so the 33rd byte in each row is refused and not ignored.
  EXPECT_EQ(message_of(QuantizedExperts::create("fc1", wide.in(), s4.in(), nullptr, 2, 4, 64, 4, 16, false).error()),
            exec_error("QMoE: fc1_experts_weights must have shape [2, 4, 32], got [2, 4, 33]"));
  const HostTensor p32 = HostTensor::filled(DataType::Uint8, {2, 4, 32});
  // 64 / 16 gives 4 blocks per row, so the tensor with 6 scales per row does not fit. The message
  // names fc2 because the first argument supplies the name.
  EXPECT_EQ(message_of(QuantizedExperts::create("fc2", p32.in(), scales.in(), nullptr, 2, 4, 64, 4, 16, false).error()),
            exec_error("QMoE: fc2_scales must have shape [2, 4, 4], got [2, 4, 6]"));
}

TEST(QuantizedExperts, ByteCounts) {
  // The arguments are element counts: 2 * 8388608 = 16777216 values of 4 bytes make 67108864. The
  // null stands for a layer without fc3.
  EXPECT_EQ(*DequantizedExpert::expanded_bytes(4096 * 2048, 2048 * 4096, nullptr), 67108864u);
  // With no catalogs the sum is 0 whatever the expert, so the index is not checked against
  // anything.
  EXPECT_EQ(*QuantizedExperts::expert_source_bytes({}, 3), 0u);
  const HostTensor packed = HostTensor::filled(DataType::Uint8, {2, 4, 32});
  const HostTensor scales = HostTensor::filled(DataType::Float32, {2, 4, 4});
  auto q = QuantizedExperts::create("fc1", packed.in(), scales.in(), nullptr, 2, 4, 64, 4, 16, false);
  ASSERT_TRUE(q);
  // 4 x 32 code bytes and 4 x 4 scales per expert.
  EXPECT_EQ(*QuantizedExperts::expert_source_bytes(q->catalogs, 1), 128u + 64u);
  // A tensor the catalog could not classify has no region for any expert.
  const tarnel_loader::WeightRegionCatalog unclassified;
  EXPECT_EQ(message_of(QuantizedExperts::expert_source_bytes(std::span(&unclassified, 1), 0).error()),
            exec_error("QMoE: missing catalog range for expert 0"));
}

// A two-projection (fused SwiGLU) or three-projection layer of random
// weights with its inputs.
struct QLayer {
  // R rows of width H are routed among E experts with inner width I; codes take bits each, and B
  // inputs share one scale.
  uint64_t R, H = 32, I = 32, E = 4, bits = 4, B = 16;
  bool fc3;
  std::vector<HostTensor> t;  // in input order; placeholders stay empty
  HostTensor out;

  QLayer(uint64_t rows, bool separate_gate, uint32_t seed = 3)
      : R(rows), fc3(separate_gate), out(HostTensor::filled(DataType::Float32, {rows, 32})) {
    std::mt19937 rng(seed);
    // A fused layer has 2 * 32 = 64 rows in fc1, gate and value together. With a separate gate,
    // fc1 and fc3 have 32 rows each. At 4 bits two codes share a byte.
    const uint64_t F = fc3 ? I : 2 * I, pack = 8 / bits;
    auto codes = [&](uint64_t rows_, uint64_t in) {
      return HostTensor::of<uint8_t>({E, rows_, in / pack}, random_bytes(E * rows_ * in / pack, rng));
    };
    auto sc = [&](uint64_t rows_, uint64_t in) {
      return HostTensor::of<float>({E, rows_, in / B}, random_floats(E * rows_ * in / B, rng, 0.01f, 0.05f));
    };
    auto dense = [&](std::vector<uint64_t> dims, float lo, float hi) {
      return HostTensor::of<float>(dims, random_floats(tarnel_test::count_of(dims), rng, lo, hi));
    };
    const HostTensor none = HostTensor::filled(DataType::Float32, {0});
    // The elements of a braced list are evaluated left to right, so the draws from rng happen in
    // this order and the same seed gives the same layer.
    t = {dense({R, H}, -1, 1), dense({R, E}, -2, 2), codes(F, H), sc(F, H), dense({E, F}, -0.1f, 0.1f),
         codes(H, I), sc(H, I), dense({E, H}, -0.1f, 0.1f)};
    // These land at positions 8 and 9, where the kernel looks for the gate's codes and scales. The
    // gate has no bias here.
    if (fc3) {
      t.push_back(codes(I, H));
      t.push_back(sc(I, H));
    }
  }
  Views views(bool mapped) const {
    Views v;
    // Codes and scales are marked as mapped. Input, router and the biases at 4 and 7 stay ordinary
    // host tensors, and the ids from 100 + i keep the regions apart.
    for (size_t i = 0; i < t.size(); ++i) v.add(&t[i], mapped && i >= 2 && i != 4 && i != 7, 100 + i);
    if (v.views.size() < 7) v.add(nullptr, false, 0);
    return v;
  }
  QMoEKernel kernel(std::shared_ptr<const ExpertSource> source, bool offload, bool prefetch, int64_t k = 2) const {
    QuantizedMoeAttributes a;
    a.moe.k = k;
    a.moe.activation = tarnel_ep_cpu::kernels::moe::MoeActivation::Swiglu;
    // Matches the tensors built above: 0 asks for a separate fc3, 1 for a gate fused into fc1. A
    // mismatch would be refused at execution.
    a.moe.swiglu_fusion = fc3 ? 0 : 1;
    a.expert_weight_bits = static_cast<int64_t>(bits);
    a.block_size = static_cast<int64_t>(B);
    return QMoEKernel(a, std::move(source), 9, offload, prefetch);
  }
  std::string run(const QMoEKernel& k, bool mapped) {
    const Views v = views(mapped);
    tarnel_ep_api::TensorMut o = out.out();
    // The kernel writes through a view of out, so the result is read from out after the call and
    // the returned text tells whether it worked.
    auto r = k.execute(v.views, std::span<const tarnel_ep_api::TensorMut>(&o, 1));
    return r ? "ok" : r.error().message();
  }
};

// Counts leases and fails the n-th one (1-based; 0 never).
class ScriptedSource final : public ExpertSource {
 public:
  explicit ScriptedSource(uint64_t fail_at = 0, uint64_t budget = 0) : fail_at_(fail_at), budget_(budget) {}
  Result<uint64_t> effective_budget_bytes() const override { return budget_; }
  Result<std::shared_ptr<const DequantizedExpert>> lease_route_first_expert(
      uint32_t, int64_t, int64_t, uint64_t expert, uint64_t, const QuantizedExperts& fc1, const QuantizedExperts& fc2,
      const QuantizedExperts* fc3) const override {
    // Counts the lease before deciding whether it fails, so the failed request is included: with
    // fail_at 3 the counter stands at 3 afterwards.
    const uint64_t n = ++leases;
    if (n == fail_at_) return std::unexpected(error("scripted lease failure"));
    // Loads the expert anew on each lease and keeps no copy, so the caller's handle alone decides
    // how long it lives.
    auto d = DequantizedExpert::load(expert, fc1, fc2, fc3, true);
    if (!d) return std::unexpected(d.error());
    return std::make_shared<const DequantizedExpert>(std::move(*d));
  }
  // Atomic because a prefetching kernel can lease from a worker thread, and mutable because the
  // interface is const.
  mutable std::atomic<uint64_t> leases{0};

 private:
  uint64_t fail_at_, budget_;
};

TEST(QMoEExecution, EveryPathGivesTheSameBits) {
  for (bool fc3 : {false, true}) {
    QLayer layer(9, fc3);
    // The direct path with unmapped views is the reference for all other paths in this loop.
    ASSERT_EQ(layer.run(layer.kernel(uncached_expert_source(), false, true), false), "ok");
    const std::vector<float> direct = layer.out.values<float>();
    // Mapped views but offload off: still the direct path, no lease taken.
    auto idle = std::make_shared<ScriptedSource>();
    ASSERT_EQ(layer.run(layer.kernel(idle, false, true), true), "ok");
    EXPECT_EQ(idle->leases.load(), 0u);
    EXPECT_EQ(layer.out.values<float>(), direct);

    const uint64_t events = tarnel_ep_cpu::WeightOffloadMetrics::global().route_events.load();
    for (bool prefetch : {false, true}) {
      // A budget of 0 counts as no limit, so prefetch may run. One byte is too small for it, so
      // the kernel must do without prefetch and still give the same result.
      for (uint64_t budget : {uint64_t{0}, uint64_t{1}}) {
        auto source = std::make_shared<ScriptedSource>(0, budget);
        // A fresh output keeps the values of an earlier run from passing as the result of this
        // one.
        layer.out = HostTensor::filled(DataType::Float32, {9, 32});
        ASSERT_EQ(layer.run(layer.kernel(source, true, prefetch), true), "ok");
        EXPECT_EQ(layer.out.values<float>(), direct) << prefetch << budget;
        // Each row picks two different experts, so at least two leases are needed.
        EXPECT_GE(source->leases.load(), 2u);
      }
    }
    // Two prefetch settings times two budgets make four offload calls, each recording one routing
    // event.
    EXPECT_EQ(tarnel_ep_cpu::WeightOffloadMetrics::global().route_events.load(), events + 4);
    // Not every projection mapped: the direct path, no metrics.
    auto unused = std::make_shared<ScriptedSource>();
    // Offload is switched on here, but the views are not mapped, so the source must stay
    // untouched.
    ASSERT_EQ(layer.run(layer.kernel(unused, true, true), false), "ok");
    EXPECT_EQ(unused->leases.load(), 0u);
  }
}

// No rows: nothing is loaded or leased; the offload path still records its
// (empty) routing event.
TEST(QMoEExecution, ZeroRows) {
  QLayer layer(0, false);
  auto direct = std::make_shared<ScriptedSource>();
  EXPECT_EQ(layer.run(layer.kernel(direct, false, true), true), "ok");
  const uint64_t events = tarnel_ep_cpu::WeightOffloadMetrics::global().route_events.load();
  auto offload = std::make_shared<ScriptedSource>();
  EXPECT_EQ(layer.run(layer.kernel(offload, true, true), true), "ok");
  // Without rows no expert is chosen, so neither path has anything to lease. The event count still
  // rises by one for the offload call.
  EXPECT_EQ(direct->leases.load() + offload->leases.load(), 0u);
  EXPECT_EQ(tarnel_ep_cpu::WeightOffloadMetrics::global().route_events.load(), events + 1);
}

TEST(QMoEExecution, LeaseFailuresEndTheCallAndReleaseEverything) {
  QLayer layer(16, false);
  for (bool prefetch : {false, true}) {
    // The third lease fails. The call below uses k = 4 with four experts, so all of them are
    // routed and there really is a fourth one left to request.
    auto source = std::make_shared<ScriptedSource>(3);
    const uint64_t live = tarnel_ep_cpu::WeightOffloadMetrics::global().live_dequantized_experts.load();
    const std::vector<float> before = layer.out.values<float>();
    EXPECT_EQ(layer.run(layer.kernel(source, true, prefetch, 4), true), exec_error("QMoE: scripted lease failure"));
    // Two experts were leased before the failure, yet nothing of their results may appear in the
    // output.
    EXPECT_EQ(layer.out.values<float>(), before);
    // The fourth expert is never requested once the third failed.
    EXPECT_EQ(source->leases.load(), 3u) << prefetch;
    // The gauge is shared by the process, so it must return to its earlier level and not to zero.
    // This shows that the two loaded experts were released.
    EXPECT_EQ(tarnel_ep_cpu::WeightOffloadMetrics::global().live_dequantized_experts.load(), live);
  }
}

TEST(QMoEExecution, InputContract) {
  QLayer layer(3, false);
  const QMoEKernel k = layer.kernel(uncached_expert_source(), false, true);
  Views v = layer.views(false);
  tarnel_ep_api::TensorMut o = layer.out.out();
  const std::span<const tarnel_ep_api::TensorMut> outs(&o, 1);
  auto run = [&](std::span<const TensorView> in) {
    auto r = k.execute(in, outs);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(run(std::span(v.views).first(6)), exec_error("QMoE: expected 7..=21 inputs, got 6"));
  std::vector<TensorView> with_fp4 = v.views;
  // Resizing adds default views without data, which count as absent. Position 15 is therefore
  // listed but harmless until it is given data.
  with_fp4.resize(16);
  EXPECT_EQ(run(with_fp4), "ok");  // present only with data
  // Any tensor with data will do, because the position itself is unsupported.
  with_fp4[15] = v.views[0];
  EXPECT_EQ(run(with_fp4),
            exec_error("QMoE: input 15 is only used by FP4/FP8 QMoE modes, which are unsupported by this integer kernel"));
  std::vector<TensorView> with_fc3 = v.views;
  with_fc3.resize(9);
  // The kernel has a fused gate, so an fc3 tensor is refused outright and not ignored.
  with_fc3[8] = v.views[2];
  EXPECT_EQ(run(with_fc3), exec_error("QMoE: fc3_experts_weights is only valid for unfused swiglu or silu gated-GLU"));
  std::vector<TensorView> f16 = v.views;
  // The shape matches the real input, so the element type is the one thing left to refuse.
  HostTensor half = HostTensor::filled(DataType::Float16, {3, 32});
  f16[0] = half.in();
  EXPECT_EQ(run(f16), exec_error("QMoE: input requires Float32, got Float16"));
  std::vector<TensorView> no_scales = v.views;
  no_scales[3] = TensorView{};
  EXPECT_EQ(run(no_scales), exec_error("QMoE: required input 3 ('fc1_scales') is absent"));

  QLayer gated(3, true);
  Views g = gated.views(false);
  // Cuts off positions 8 and 9, so a kernel that expects a separate gate finds none.
  g.views.resize(8);
  const QMoEKernel gk = gated.kernel(uncached_expert_source(), false, true);
  tarnel_ep_api::TensorMut go = gated.out.out();
  auto r = gk.execute(g.views, std::span<const tarnel_ep_api::TensorMut>(&go, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), exec_error("QMoE: unfused swiglu requires input 8 fc3_experts_weights"));
}

TEST(QMoERouteDump, LineFormat) {
  // This overload takes the logits before the chosen experts. Experts 0 and 2 have 2.0 and 1.5,
  // the best rejected logit is 0.5, and the margin is 1.5 - 0.5 = 1.0.
  const std::vector<float> logits = {2.0f, -0.25f, 1.5f, 0.5f};
  const std::vector<uint64_t> chosen = {0, 2};
  EXPECT_EQ(route_dump_line(4, 1, logits, chosen),
            "QMOE_ROUTE_CPU call=4 row=1 order=[0, 2] set=[0, 2] min_sel_logit=1.50000000e0 "
            "max_rej_logit=5.00000000e-1 margin=1.00000000e0");
  const std::vector<float> two = {1.5f, -0.25f, -1.0f, 2.0f};
  const std::vector<uint64_t> three_one = {3, 0};
  EXPECT_EQ(route_dump_line(0, 0, two, three_one),
            "QMOE_ROUTE_CPU call=0 row=0 order=[3, 0] set=[0, 3] min_sel_logit=1.50000000e0 "
            "max_rej_logit=-2.50000000e-1 margin=1.75000000e0");
  // Choosing all four leaves nothing rejected, so the best rejected logit is -inf and the margin
  // is inf.
  const std::vector<uint64_t> all = {3, 0, 1, 2};
  EXPECT_THAT(route_dump_line(0, 0, two, all), ::testing::HasSubstr("max_rej_logit=-inf margin=inf"));
  EXPECT_EQ(dump_number(-1234.5f), "-1.23450000e3");
  EXPECT_EQ(dump_number(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(QMoERouteDump, OneNumberedLinePerRowWhileSet) {
  QLayer layer(3, false);
  const QMoEKernel k = layer.kernel(uncached_expert_source(), false, true);
  // The value "0" still turns the dump on, since being set is what counts. The kernel already
  // exists at this point, so the variable takes effect without creating it again.
  setenv("ZENDRA_QMOE_ROUTE_DUMP", "0", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(layer.run(k, false), "ok");
  ASSERT_EQ(layer.run(k, false), "ok");
  const std::string text = ::testing::internal::GetCapturedStderr();
  unsetenv("ZENDRA_QMOE_ROUTE_DUMP");
  std::vector<std::string> lines;
  // Collects the dump lines and skips other text on stderr. The step by one moves past the start
  // of the last match, so the search goes on to the next.
  for (size_t at = 0; (at = text.find("QMOE_ROUTE_CPU call=", at)) != std::string::npos; ++at) {
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  }
  // Two calls of three rows each.
  ASSERT_EQ(lines.size(), 6u);
  // The prefix "QMOE_ROUTE_CPU call=" is 20 characters long, and the number ends at the following
  // space. Earlier tests may have advanced the counter, so no fixed start is assumed.
  const uint64_t first = std::stoull(lines[0].substr(20));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith("QMOE_ROUTE_CPU call=" + std::to_string(first + i) + " row=" +
                                                std::to_string(i % 3) + " order=["));
  }
  ::testing::internal::CaptureStderr();
  // The same kernel runs with the variable removed and must write no dump line.
  ASSERT_EQ(layer.run(k, false), "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("QMOE_ROUTE_CPU"), std::string::npos);
}

}  // namespace qmoe_test
