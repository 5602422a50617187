// The kernel interface's defaults, as seen through a kernel that writes only
// execute, and structural_input_bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "ep_api/kernel.h"

namespace tarnel_ep_api {
namespace {

using tarnel_ir::Dim;
using tarnel_ir::SymbolId;

// Copies input 0's first float into output 0, plus the number of inputs, and
// counts its calls: enough to see whether and how execute ran.
class CopyFirstKernel final : public Kernel {
 public:
  // The output shows both the value read and the input count: one view of 1.5 gives 101.5, two
  // give 201.5 and none gives 0. outputs[0] is written unchecked, so a caller must pass at least
  // one output.
  Result<void> execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const override {
    ++calls;
    float v = inputs.empty() ? 0.0f : *inputs[0].typed<float>();
    v += static_cast<float>(inputs.size()) * 100.0f;
    std::memcpy(outputs[0].bytes(), &v, sizeof v);
    return {};
  }
  // Mutable because execute is const, and a plain int, so this kernel may only be run from one
  // thread at a time.
  mutable int calls = 0;
};

// Exists to be the wrong class in the cast test.
class OtherKernel final : public Kernel {
 public:
  Result<void> execute(std::span<const TensorView>, std::span<const TensorMut>) const override { return {}; }
};

// view and mut point at in and out of the same object, so in and out must be declared before them.
// A copied Fixture would still refer to the floats of the original, so use it in place.
struct Fixture {
  float in = 1.5f, out = 0.0f;
  TensorView view{TensorBacking::host(), {}, {}, &in, 0, DeviceId::cpu(), DataType::Float32};
  TensorMut mut = [this] {
    TensorMut m;
    m.data = &out;
    m.dtype = DataType::Float32;
    return m;
  }();
};

// Each default is called once on a kernel that overrides execute alone. A changed default would
// alter every kernel that relies on it, so this list is the contract for such kernels.
TEST(KernelDefaultsTest, OnlyExecuteWritten) {
  CopyFirstKernel k;
  Fixture f;
  const TensorView ins[] = {f.view};
  const TensorMut outs[] = {f.mut};

  alignas(64) std::byte scratch[64];
  // The default must pass the views on to execute, giving 1.5 + 1 * 100 = 101.5. The scratch
  // region has no way to reach execute, whose signature does not take one.
  ASSERT_TRUE(k.execute_with_workspace(ins, outs, WorkspaceRegion(scratch)).has_value());
  EXPECT_EQ(f.out, 101.5f);
  EXPECT_EQ(k.calls, 1);

  const uint64_t dims[] = {2, 3};
  const TensorMetadata meta[] = {{dims, DataType::Float32, true}};
  // The requirement can be asked for from metadata alone or from the actual views; both defaults
  // must answer without running the kernel.
  auto ws = k.workspace_requirement(meta);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(*ws, (WorkspaceRequirement{0, 1, 1, false}));
  EXPECT_EQ(k.workspace_requirement_for_execution(ins).value(), WorkspaceRequirement::empty());

  EXPECT_FALSE(k.has_kernel_sized_outputs());
  EXPECT_EQ(k.kernel_sized_output_policy(), KernelSizedOutputPolicy::HostOwned);
  EXPECT_FALSE(k.supports_strided_input(0));
  EXPECT_FALSE(k.can_run_in_place(0));
  EXPECT_TRUE(k.cuda_graph_compatible());
  EXPECT_FALSE(k.may_produce_views());
  EXPECT_FALSE(k.view_outputs(ins, {}, 1).has_value());
  EXPECT_FALSE(k.estimated_flops().has_value());
  EXPECT_FALSE(k.preferred_output_layout(0).has_value());
  EXPECT_EQ(k.capture_support(), CaptureSupport::Supported);
  EXPECT_FALSE(k.constant_input_override(0).has_value());
  EXPECT_TRUE(k.device_graph_resources().empty());
  EXPECT_EQ(k.shareable_constant_state(), nullptr);
  EXPECT_TRUE(k.prepare_constant_inputs(ins).has_value());
  EXPECT_FALSE(k.arm_block_quantized_moe_traffic().value());
  EXPECT_TRUE(k.disarm_block_quantized_moe_traffic().has_value());
  // Two layers: the Result succeeds, and the optional inside it is empty because there is no
  // traffic to report.
  EXPECT_FALSE(k.snapshot_block_quantized_moe_traffic().value().has_value());
  EXPECT_TRUE(k.reset_block_quantized_moe_traffic().has_value());
  // These two setters return nothing to check; calling them shows that a kernel need not override
  // them.
  k.set_constant_inputs({true});
  k.set_capture_seq_independent(true);

  // The three kernel-sized entry points must fail with their own texts and not fall back to
  // execute. The call count at the end is still 1, from the workspace call above.
  auto sized = k.execute_kernel_sized(ins, {true});
  ASSERT_FALSE(sized.has_value());
  EXPECT_TRUE(sized.error().is<EpError::Execution>());
  EXPECT_EQ(sized.error().message(), "kernel execution failed: kernel does not implement kernel-sized outputs");
  auto prep = k.prepare_kernel_sized_device(ins, {true});
  ASSERT_FALSE(prep.has_value());
  EXPECT_EQ(prep.error().message(),
            "kernel execution failed: kernel does not implement device-workspace kernel-sized outputs");
  auto mat = k.materialize_kernel_sized_device(ins, outs, std::nullopt);
  ASSERT_FALSE(mat.has_value());
  EXPECT_EQ(mat.error().message(),
            "kernel execution failed: kernel does not implement device-workspace materialization");
  EXPECT_EQ(k.calls, 1);  // none of the failing defaults reached execute
}

TEST(KernelDefaultsTest, AdoptReleasesTheOfferedState) {
  CopyFirstKernel k;
  auto state = std::make_shared<int>(7);
  // A weak_ptr sees the state without keeping it alive. The shared_ptr is moved into the call, so
  // expiry afterwards proves that the refused state was not kept.
  std::weak_ptr<int> watch = state;
  auto adopted = k.adopt_shareable_constant_state(std::move(state));
  ASSERT_TRUE(adopted.has_value());
  EXPECT_FALSE(*adopted);
  EXPECT_TRUE(watch.expired());
}

// Adds nothing to the base; KernelInput::lazy just needs some handle to refer to.
class LazyWeight final : public WeightHandle {};

TEST(KernelDefaultsTest, ExecuteWithInputsRefusesLazyWeights) {
  CopyFirstKernel k;
  Fixture f;
  LazyWeight w;
  const TensorMut outs[] = {f.mut};

  // The lazy weight sits between two resident views, so finding it takes a look past the first
  // input. The whole call must be refused before execute runs, leaving calls and the output at 0.
  const KernelInput mixed[] = {KernelInput::resident(f.view), KernelInput::lazy(w), KernelInput::resident(f.view)};
  auto r = k.execute_with_inputs(mixed, outs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "kernel execution failed: kernel received a lazy WeightHandle without implementing execute_with_inputs");
  EXPECT_EQ(k.calls, 0);
  EXPECT_EQ(f.out, 0.0f);

  const KernelInput resident[] = {KernelInput::resident(f.view), KernelInput::resident(f.view)};
  ASSERT_TRUE(k.execute_with_inputs(resident, outs).has_value());
  EXPECT_EQ(f.out, 201.5f);  // exactly what execute gives for the two views
  // An empty input list counts as all resident. The output going from 201.5 back to 0 shows that
  // execute really ran.
  ASSERT_TRUE(k.execute_with_inputs({}, outs).has_value());
  EXPECT_EQ(f.out, 0.0f);
  EXPECT_EQ(k.calls, 2);
}

// as<>() gives a pointer for the exact class and null for another kernel class, and as_any() must
// refer to the very same object.
TEST(KernelTypeTest, RecoversTheConcreteClass) {
  std::unique_ptr<Kernel> k = std::make_unique<CopyFirstKernel>();
  EXPECT_NE(k->as<CopyFirstKernel>(), nullptr);
  EXPECT_EQ(k->as<OtherKernel>(), nullptr);
  EXPECT_EQ(&k->as_any(), k.get());
}

// Each input counts its elements times the element width, rounded up to whole bytes: five Int4 are
// 20 bits, so 3 bytes. The pair row gives 4 * 2 + 2 * 8 = 24, and its third type has no shape to
// go with it.
TEST(StructuralInputBytesTest, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A symbolic extent counts as 1, so {n, 3} of Float32 gives 1 * 3 * 4 = 12 bytes.
  const Dim n = Dim::Symbolic(SymbolId(0));
  using Shapes = std::vector<std::vector<Dim>>;
  struct Case { Shapes shapes; std::vector<DataType> dtypes; uint64_t want; const char* what; };
  const Case cases[] = {
      {{}, {}, 0, "no inputs"},
      {{{n, Dim::Static(3)}}, {DataType::Float32}, 12, "symbolic extent counts as 1"},
      {{{Dim::Static(5)}}, {DataType::Int4}, 3, "sub-byte rounds up"},
      {{{Dim::Static(5)}}, {DataType::Uint2}, 2, "2-bit rounds up"},
      {{{}}, {DataType::Complex128}, 16, "rank 0 is one element"},
      {{{Dim::Static(4)}, {Dim::Static(2)}}, {DataType::Float16, DataType::Int64, DataType::Float32}, 24,
       "pairs stop at the shorter list"},
      {{{Dim::Static(9)}, {Dim::Static(2)}}, {DataType::String, DataType::Bool}, 2, "String counts 0"},
      {{{Dim::Static(1)}, {Dim::Static(2)}}, {DataType::Float32, DataType::Undefined}, kMax, "Undefined saturates"},
      {{{Dim::Static(1ull << 62)}}, {DataType::Float32}, kMax, "byte product saturates"},
      {{{Dim::Static(1ull << 62)}, {Dim::Static(1ull << 62)}}, {DataType::Uint8, DataType::Int8}, 1ull << 63,
       "sum below the top"},
      {{{Dim::Static(1ull << 63)}, {Dim::Static(1ull << 63)}, {Dim::Static(1)}},
       {DataType::Uint8, DataType::Int8, DataType::Int8}, kMax, "sum saturates"},
  };
  // Both the product and the sum must stop at the top instead of wrapping. 2^62 * 4 is 2^64 and
  // saturates, 2^62 + 2^62 = 2^63 still fits, and 2^63 + 2^63 saturates and must stay there when
  // one more byte is added.
  for (const Case& c : cases) EXPECT_EQ(structural_input_bytes(c.shapes, c.dtypes), c.want) << c.what;
}

}  // namespace
}  // namespace tarnel_ep_api
