// Replayed calls of a routed group: a call whose graph inputs agree with the
// call the layout came from runs on the kept views and intermediates; one
// that does not (other extents, other values of a shape operand, a constant
// at another address) is worked out afresh, and every call's results are
// those of the group's arithmetic on its own inputs.
#include "ep_plugin/call_replay.h"

#include <gtest/gtest.h>

#include <deque>

#include "compute_entries.h"
#include "ep_plugin/compute_internal.h"
#include "ep_plugin/telemetry.h"
#include "fake_host.h"

namespace tarnel_ep_plugin::testing {
namespace {

using compute::CallReplay;
using compute::SubgraphRouting;

FakeValue int64s(std::vector<int64_t> v) {
  const auto n = static_cast<int64_t>(v.size());
  return make_value<int64_t>(kInt64, {n}, v);
}

// Reshape of a float input to the extents its input 1 holds: a copy when it
// runs, a view of input 0 when asked for one.
class ReshapeKernel : public LambdaKernel {
 public:
  ReshapeKernel()
      : LambdaKernel([](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
          for (uint64_t i = 0; i < out[0].numel(); ++i) out[0].typed<float>()[i] = in[0].typed<float>()[i];
          return {};
        }) {}
  bool may_produce_views() const override { return true; }
  std::optional<std::vector<tarnel_ep_api::OutputView>> view_outputs(std::span<const TensorView> in,
                                                                     std::span<const TensorMetadata>,
                                                                     size_t) const override {
    const auto* shape = in[1].typed<int64_t>();
    return std::vector<tarnel_ep_api::OutputView>{
        {{static_cast<uint64_t>(shape[0]), static_cast<uint64_t>(shape[1])},
         {static_cast<uint64_t>(shape[1]), 1},
         0,
         in[0].byte_offset}};
  }
};

// out[i, j] = in[i, j] + 10 i, for a rank-2 float input.
std::unique_ptr<LambdaKernel> add_ten_per_row() {
  return std::make_unique<LambdaKernel>(
      [](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
        const uint64_t rows = in[0].dims[0], cols = in[0].dims[1];
        for (uint64_t i = 0; i < rows; ++i)
          for (uint64_t j = 0; j < cols; ++j)
            out[0].typed<float>()[i * cols + j] = in[0].typed<float>()[i * cols + j] + 10.0f * static_cast<float>(i);
        return {};
      });
}

// y = g + add_ten_per_row(g) with g = Reshape(x + 1, shape), whose bytes
// stay live while the row sums are made beside them; z = x[1:] + 1 through
// a view of the graph input x. Inputs: x, shape (an ordinary input), and
// the Slice's starts and ends (constants).
std::unique_ptr<ExportedComputeInfo> reshape_group() {
  std::vector<CompiledKernelEntry> e;
  e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  e.push_back(entry(std::make_unique<ReshapeKernel>(), SI::Reshape{}, {std::nullopt, std::nullopt},
                    {DataType::Float32}));
  e.push_back(entry(add_ten_per_row(), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  e.push_back(entry(float_sum_kernel(0), SI::SameAsInput{0}, {std::nullopt, std::nullopt}, {DataType::Float32}));
  e.push_back(entry(std::make_unique<DropFirstKernel>(), SI::Slice{}, {std::nullopt, std::nullopt, std::nullopt},
                    {DataType::Float32}));
  e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  SubgraphRouting r;
  const auto in = NodeInputSource::graph_input;
  const auto mid = NodeInputSource::intermediate;
  r.node_inputs = {{in(0)}, {mid(0), in(1)}, {mid(1)}, {mid(2), mid(1)}, {in(0), in(2), in(3)}, {mid(3)}};
  r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::intermediate(1)},
                    {NodeOutputSink::intermediate(2)}, {NodeOutputSink::graph_output(0)},
                    {NodeOutputSink::intermediate(3)}, {NodeOutputSink::graph_output(1)}};
  r.buffer_count = 4;
  auto info = info_of(std::move(e));
  info->set_routing(std::move(r));
  info->constant_inputs = kernel_ctx::ConstantInputs({false, false, true, true});
  return info;
}

// Extents and shape operand change between calls and come back; each
// call's x holds other values at another address, so a replay that kept an
// address, an extent or a view decision of an earlier call shows.
TEST(CallReplay, FollowsTheInputsOfEveryCall) {
  struct Call {
    int64_t n;
    std::vector<int64_t> shape;
  } calls[] = {{6, {2, 3}}, {6, {2, 3}}, {6, {3, 2}}, {6, {3, 2}}, {8, {2, 4}},
               {8, {2, 4}}, {6, {2, 3}}, {6, {2, 3}}, {6, {2, 3}}};
  FakeHost host;
  auto info = reshape_group();
  FakeValue starts = int64s({1});
  FakeValue ends = int64s({int64_t{1} << 40});
  std::deque<FakeValue> kept;  // every call's x and shape stay alive, at their own addresses
  for (size_t c = 0; c < std::size(calls); ++c) {
    const Call& call = calls[c];
    SCOPED_TRACE(c);
    std::vector<float> xs(static_cast<size_t>(call.n));
    for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<float>(k) + 100.0f * static_cast<float>(c);
    FakeValue& x = kept.emplace_back(floats({call.n}, xs));
    FakeValue& shape = kept.emplace_back(int64s(call.shape));
    FakeKernelContext ctx;
    ctx.inputs = {&x, &shape, &starts, &ends};
    ASSERT_EQ(run(*info, ctx).message, "");
    EXPECT_TRUE(info->replay.ready());

    ASSERT_EQ(ctx.output(0).dims, call.shape);
    const std::vector<float> y = ctx.output(0).values<float>();
    const auto cols = static_cast<size_t>(call.shape[1]);
    for (size_t k = 0; k < xs.size(); ++k)
      EXPECT_EQ(y[k], 2.0f * (xs[k] + 1.0f) + 10.0f * static_cast<float>(k / cols)) << k;
    ASSERT_EQ(ctx.output(1).dims, (std::vector<int64_t>{call.n - 1}));
    const std::vector<float> z = ctx.output(1).values<float>();
    for (size_t k = 0; k + 1 < xs.size(); ++k) EXPECT_EQ(z[k], xs[k + 1] + 1.0f) << k;
  }
}

// A constant is taken to be the same tensor while it stays at the same
// address; at another one it is read again, and its new values count.
TEST(CallReplay, AConstantAtAnotherAddressIsReadAgain) {
  FakeHost host;
  std::vector<CompiledKernelEntry> e;
  e.push_back(entry(float_sum_kernel(0), SI::SameAsInput{0}, {std::nullopt, std::nullopt}, {DataType::Float32}));
  e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  SubgraphRouting r;
  r.node_inputs = {{NodeInputSource::graph_input(0), NodeInputSource::graph_input(1)},
                   {NodeInputSource::intermediate(0)}};
  r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}};
  r.buffer_count = 1;
  auto info = info_of(std::move(e));
  info->set_routing(std::move(r));
  info->constant_inputs = kernel_ctx::ConstantInputs({false, true});
  FakeValue x = floats({3}, {1, 2, 3});
  std::deque<FakeValue> constants;
  constants.push_back(floats({3}, {10, 20, 30}));
  for (const float want : {12.0f, 12.0f}) {
    FakeKernelContext ctx;
    ctx.inputs = {&x, &constants.back()};
    ASSERT_EQ(run(*info, ctx).message, "");
    EXPECT_EQ(ctx.output(0).values<float>()[0], want);
  }
  constants.push_back(floats({3}, {40, 50, 60}));
  for (const float want : {42.0f, 42.0f}) {
    FakeKernelContext ctx;
    ctx.inputs = {&x, &constants.back()};
    ASSERT_EQ(run(*info, ctx).message, "");
    EXPECT_EQ(ctx.output(0).values<float>()[0], want);
  }
}

// A replayed call that fails says so as any call does, counts the nodes it
// ran, and leaves the layout to the next call.
TEST(CallReplay, AFailingKernelEndsOnlyItsCall) {
  FakeHost host;
  std::vector<CompiledKernelEntry> e;
  e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  e.push_back(entry(std::make_unique<LambdaKernel>(
                        [](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
                          if (in[0].typed<float>()[0] < 0) return std::unexpected(tarnel_ep_api::EpError::execution("negative"));
                          out[0].typed<float>()[0] = in[0].typed<float>()[0];
                          return {};
                        }),
                    SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  SubgraphRouting r;
  r.node_inputs = {{NodeInputSource::graph_input(0)}, {NodeInputSource::intermediate(0)},
                   {NodeInputSource::intermediate(1)}};
  r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::intermediate(1)},
                    {NodeOutputSink::graph_output(0)}};
  r.buffer_count = 2;
  auto info = info_of(std::move(e));
  info->set_routing(std::move(r));
  struct Call {
    float x;
    const char* message;
    uint64_t executed;
  } calls[] = {{1, "", 3}, {-9, "Compute: kernel execution failed: negative", 2}, {1, "", 3}};
  for (const Call& call : calls) {
    SCOPED_TRACE(call.x);
    FakeValue x = floats({1}, {call.x});
    FakeKernelContext ctx;
    ctx.inputs = {&x};
    const uint64_t before = telemetry::executed_node_count();
    EXPECT_EQ(run(*info, ctx).message, call.message);
    EXPECT_EQ(telemetry::executed_node_count() - before, call.executed);
    EXPECT_TRUE(info->replay.ready());
  }
}

// Values live at the same node never share bytes, and the others do: a
// chain needs two places, however long. A group whose intermediates exceed
// the bound keeps no layout and still computes.
TEST(CallReplay, ArenaSharesBytesOnlyBetweenValuesNotLiveTogether) {
  struct Case {
    int64_t n;
    bool laid_out;
    uint64_t arena;
  } cases[] = {
      {3, true, 2 * 64},
      {static_cast<int64_t>(CallReplay::kMaxArenaBytes / 4), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    FakeHost host;
    std::vector<CompiledKernelEntry> e;
    SubgraphRouting r;
    const size_t nodes = 5;
    for (size_t i = 0; i < nodes; ++i) {
      e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
      r.node_inputs.push_back({i == 0 ? NodeInputSource::graph_input(0) : NodeInputSource::intermediate(i - 1)});
      r.node_outputs.push_back(
          {i + 1 == nodes ? NodeOutputSink::graph_output(0) : NodeOutputSink::intermediate(i)});
    }
    r.buffer_count = nodes - 1;
    auto info = info_of(std::move(e));
    info->set_routing(std::move(r));
    std::vector<float> xs(static_cast<size_t>(c.n));
    for (size_t k = 0; k < xs.size(); ++k) xs[k] = static_cast<float>(k % 7);
    FakeValue x = floats({c.n}, xs);
    for (int call = 0; call < 3; ++call) {
      FakeKernelContext ctx;
      ctx.inputs = {&x};
      ASSERT_EQ(run(*info, ctx).message, "");
      const std::vector<float> y = ctx.output(0).values<float>();
      for (size_t k = 0; k < xs.size(); k += 997) ASSERT_EQ(y[k], xs[k] + 5.0f) << k;
    }
    EXPECT_EQ(info->replay.ready(), c.laid_out);
    EXPECT_EQ(info->replay.arena_bytes(), c.arena);
  }
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
