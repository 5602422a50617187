// The Compute callback over the fake host with test kernels: single nodes,
// routed groups, unbound outputs, kernel-sized outputs and the failures the
// host sees.
#include "ep_plugin/compute.h"

#include <gtest/gtest.h>

#include <thread>

#include "ep_plugin/compute_internal.h"
#include "ep_plugin/telemetry.h"
#include "fake_host.h"
#include "compute_entries.h"

namespace tarnel_ep_plugin::testing {
namespace {

using compute::SubgraphRouting;


// Drives compute_execute with test kernels and checks the results, the status text, the node
// counter and which buffers the kernels were handed. Single-node tests wrap one entry with
// one_node; routed ones add a SubgraphRouting that wires each node's inputs and outputs to graph
// values or numbered intermediates, and chain() builds the straight-line case. Tests that run
// Compute keep a FakeHost alive around their calls. Several run one info repeatedly, because
// shapes and buffers kept from one call could leak into the next. The last tests check the buffer
// pool, the release schedule and the state callbacks directly.
std::vector<float> first_floats(const FakeValue& v, size_t n) {
  auto all = v.values<float>();
  // Cuts a longer buffer, but also pads a shorter one with zeros, so a wrong length can go
  // unnoticed here; tests where the length matters compare dims as well.
  all.resize(n);
  return all;
}

TEST(ComputeSingleNode, RunsTheKernelOnHostOutputs) {
  FakeHost host;
  auto info = one_node(entry(float_sum_kernel(), SI::ElementwiseBroadcast{}, {0, 1}, {DataType::Float32}));
  FakeValue a = floats({2, 2}, {1, 2, 3, 4}), b = floats({2, 2}, {10, 20, 30, 40});
  FakeKernelContext ctx;
  ctx.inputs = {&a, &b};
  // The count is not reset between tests, so only the difference across the call means anything.
  const uint64_t executed = telemetry::executed_node_count();
  EXPECT_EQ(run(*info, ctx).message, "");
  EXPECT_EQ(ctx.output(0).dims, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(first_floats(ctx.output(0), 4), (std::vector<float>{11, 22, 33, 44}));
  EXPECT_EQ(telemetry::executed_node_count(), executed + 1);
  // run() takes over whatever status the call returned, so none may still be live in the host.
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(ComputeSingleNode, UnboundOutputsGetDiscardBuffersAndShiftHostIndices) {
  FakeHost host;
  // Copies of the descriptors, kept past the kernel call. Afterwards only the flags and the
  // addresses are looked at, never the bytes behind slot 0.
  std::vector<TensorMut> seen;
  auto k = std::make_unique<LambdaKernel>([&](auto, std::span<const TensorMut> out, auto) -> Result<void> {
    seen.assign(out.begin(), out.end());
    // Fills all three outputs, 3 * 4 = 12 bytes each, so the absent slot needs real memory of full
    // size behind it too.
    for (const TensorMut& o : out) std::memset(o.data, 0x11, o.numel() * 4);
    return {};
  });
  auto info = one_node(entry(std::move(k), SI::SameAsInputMultiOutput{0, 3}, {0},
                             {DataType::Float32, DataType::Float32, DataType::Float32}, {0}));
  FakeValue x = floats({3}, {1, 2, 3});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message, "");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].absent);
  EXPECT_FALSE(seen[1].absent);
  // Slot 1 is the host's output 0, slot 2 its output 1.
  EXPECT_EQ(ctx.outputs.size(), 2u);
  // Equal addresses show that the kernel wrote straight into the host's buffers, with no copy
  // afterwards.
  EXPECT_EQ(seen[1].data, ctx.output(0).bytes.data());
  EXPECT_EQ(seen[2].data, ctx.output(1).bytes.data());
}

TEST(ComputeSingleNode, AbsentAndUnboundInputs) {
  FakeHost host;
  std::vector<TensorView> seen;
  auto k = std::make_unique<LambdaKernel>([&](std::span<const TensorView> in, auto, auto) -> Result<void> {
    seen.assign(in.begin(), in.end());
    return {};
  });
  // Two ways for an input to be missing: kernel input 1 has no host input at all, while kernel
  // input 2 maps to host input 1, for which ctx.inputs holds null. The kernel sees null data for
  // both, and the dtype tells them apart.
  auto info = one_node(entry(std::move(k), SI::SameAsInput{0}, {0, std::nullopt, 1}, {DataType::Float32}));
  FakeValue x = floats({2}, {1, 2});
  FakeKernelContext ctx;
  ctx.inputs = {&x, nullptr};
  EXPECT_EQ(run(*info, ctx).message, "");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].data, nullptr);
  EXPECT_EQ(seen[1].dtype, DataType::Undefined);  // not bound in the graph
  EXPECT_EQ(seen[2].data, nullptr);
  EXPECT_TRUE(seen[2].dims.empty());
  EXPECT_EQ(seen[2].dtype, DataType::Float32);  // bound, but the host gave no value
}

TEST(ComputeSingleNode, EmptyTensorsRun) {
  FakeHost host;
  auto info = one_node(entry(float_sum_kernel(), SI::ElementwiseBroadcast{}, {0, 1}, {DataType::Float32}));
  FakeValue a = floats({0, 3}, {}), b = floats({0, 3}, {});
  // With no elements there are no bytes to point at. The null data must not turn these into
  // missing inputs, because the output extents {0, 3} are still derived from their dims.
  a.null_data = b.null_data = true;
  FakeKernelContext ctx;
  ctx.inputs = {&a, &b};
  EXPECT_EQ(run(*info, ctx).message, "");
  EXPECT_EQ(ctx.output(0).dims, (std::vector<int64_t>{0, 3}));
}

TEST(ComputeFailures, StatusesTheHostSees) {
  struct Case {
    const char* what;
    // A factory and not a finished info, so that each info is built after the FakeHost of its own
    // case.
    std::function<std::unique_ptr<ExportedComputeInfo>()> make;
    // Compared in full. The MatMul text is split in two literals after \xA5 because a hex escape
    // takes in every hex digit that follows, and the 2 would become part of it.
    std::string message;
  } cases[] = {
      {"kernel error",
       [] { return one_node(entry(failing_kernel("Boom: bad input"), SI::SameAsInput{0}, {0}, {DataType::Float32})); },
       "Compute: kernel execution failed: Boom: bad input"},
      {"kernel error of another kind",
       [] {
         // An error kind that brings a prefix of its own: the expected text keeps "invalid tensor
         // view: " behind the prefix Compute adds.
         auto k = std::make_unique<LambdaKernel>([](auto, auto, auto) -> Result<void> {
           return std::unexpected(tarnel_ep_api::EpError::invalid_view("stride 0"));
         });
         return one_node(entry(std::move(k), SI::SameAsInput{0}, {0}, {DataType::Float32}));
       },
       "Compute: kernel execution failed: invalid tensor view: stride 0"},
      {"kernel fault",
       [] { return one_node(entry(faulting_kernel(), SI::SameAsInput{0}, {0}, {DataType::Float32})); },
       "Compute: internal panic: broken invariant"},
      {"shape inference",
       [] { return one_node(entry(float_sum_kernel(), SI::MatMul{}, {0}, {DataType::Float32})); },
       "Compute: shape inference failed: MatMul: expected \xE2\x89\xA5" "2 inputs, got 1"},
      {"input map beyond the bound inputs",
       [] { return one_node(entry(float_sum_kernel(), SI::SameAsInput{0}, {3}, {DataType::Float32})); },
       "Compute: input slot 0 maps to ORT input 3, but ORT bound only 1 input(s) to this fused node"},
      {"unsized absent output",
       [] { return one_node(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {DataType::String}, {0})); },
       "Compute: absent output slot 0 has unknown dtype; cannot allocate scratch buffer (fail closed)"},
      {"no declared type",
       [] { return one_node(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {})); },
       "Compute: output slot 0 has no declared dtype (output_dtypes vec is too short)"},
      {"two entries without routing",
       [] {
         std::vector<CompiledKernelEntry> e;
         e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {DataType::Float32}));
         e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {DataType::Float32}));
         return info_of(std::move(e));
       },
       "Compute: multi-node subgraph requires SubgraphRouting \xE2\x80\x94 call ExportedComputeInfo::set_routing "
       "before registering"},
      {"routing shorter than the entries",
       [] {
         std::vector<CompiledKernelEntry> e;
         e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {DataType::Float32}));
         e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {0}, {DataType::Float32}));
         auto info = info_of(std::move(e));
         // Two rows of node inputs but only one row of node outputs for two entries, so the
         // lengths disagree.
         info->set_routing(SubgraphRouting{{{NodeInputSource::graph_input(0)}, {NodeInputSource::intermediate(0)}},
                                           {{NodeOutputSink::intermediate(0)}},
                                           1});
         return info;
       },
       "Compute: routing table length mismatch with entries"},
      {"no entries", [] { return info_of({}); }, "Compute: no kernels compiled for this subgraph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    auto info = c.make();
    // Every case binds exactly this one input, which is why a map to host input 3 is reported
    // against a count of 1.
    FakeValue x = floats({2}, {1, 2});
    FakeKernelContext ctx;
    ctx.inputs = {&x};
    StatusText st = run(*info, ctx);
    EXPECT_EQ(st.code, ort::ORT_FAIL);
    EXPECT_EQ(st.message, c.message);
    // The failure's status has to be released as well, not only the absence of one on success.
    EXPECT_EQ(host.live_statuses, 0);
  }
  // The hosts of the cases ended with their iterations, so the null-argument call gets one of its
  // own.
  FakeHost host;
  EXPECT_EQ(take(compute::compute_execute(nullptr, nullptr, nullptr)).message, "Compute: null argument");
}

// A -> B -> C -> D: each adds 1 to the previous node's output.
std::unique_ptr<ExportedComputeInfo> chain(size_t n, std::vector<const void*>* out_pointers,
                                           std::unique_ptr<Kernel> last = nullptr) {
  std::vector<CompiledKernelEntry> e;
  SubgraphRouting r;
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Kernel> k;
    // `last` replaces the final node's kernel only. It is moved from, which is fine as i + 1 == n
    // holds once in the loop.
    if (i + 1 == n && last) {
      k = std::move(last);
    } else {
      k = std::make_unique<LambdaKernel>(
          [out_pointers](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
            // Records where each node writes, in execution order. The vector is reached through a
            // raw pointer and must outlive the info; push_back is not synchronized, so calls from
            // several threads need a null pointer here.
            if (out_pointers) out_pointers->push_back(out[0].data);
            for (uint64_t j = 0; j < out[0].numel(); ++j) out[0].typed<float>()[j] = in[0].typed<float>()[j] + 1;
            return {};
          });
    }
    // The nullopt leaves the input without a host index of its own; in a routed group node_inputs
    // says where it comes from.
    e.push_back(entry(std::move(k), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    r.node_inputs.push_back({i == 0 ? NodeInputSource::graph_input(0) : NodeInputSource::intermediate(i - 1)});
    // For n = 4, nodes 0, 1 and 2 write intermediates 0, 1 and 2, and node 3 writes graph output
    // 0. Node i reads intermediate i - 1.
    r.node_outputs.push_back({i + 1 == n ? NodeOutputSink::graph_output(0) : NodeOutputSink::intermediate(i)});
  }
  // One buffer for each node but the last, so n has to be at least 1; 0 would wrap around.
  r.buffer_count = n - 1;
  auto info = info_of(std::move(e));
  info->set_routing(std::move(r));
  return info;
}

TEST(ComputeRouted, ChainRunsAndRecyclesIntermediatesAfterTheirLastUse) {
  FakeHost host;
  std::vector<const void*> written;
  auto info = chain(4, &written);
  FakeValue x = floats({3}, {1, 2, 3});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message, "");
  // Four nodes add 1 each: {1, 2, 3} becomes {5, 6, 7}. The sum would also come out wrong if a
  // buffer were reused while still being read.
  EXPECT_EQ(first_floats(ctx.output(0), 3), (std::vector<float>{5, 6, 7}));
  ASSERT_EQ(written.size(), 4u);
  // A's buffer goes back to the pool once B has read it, so C writes into it.
  EXPECT_EQ(written[2], written[0]);
  // B reads A's buffer while it writes its own, so these two may never coincide.
  EXPECT_NE(written[1], written[0]);
}

TEST(ComputeRouted, EmptyIntermediatesKeepAnAddress) {
  FakeHost host;
  std::vector<const void*> written;
  auto info = chain(3, &written);
  FakeValue x = floats({0}, {});
  x.null_data = true;
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message, "");
  ASSERT_EQ(written.size(), 3u);
  // Covers both intermediates and the graph output: a kernel gets a non-null address even for zero
  // elements.
  for (const void* p : written) EXPECT_NE(p, nullptr);
}

TEST(ComputeRouted, EarlierNodesCountWhenALaterOneFails) {
  FakeHost host;
  // Nodes 0 and 1 add 1 as usual and node 2 returns the error.
  auto info = chain(3, nullptr, failing_kernel("Last: no"));
  FakeValue x = floats({3}, {1, 2, 3});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  const uint64_t before = telemetry::executed_node_count();
  EXPECT_EQ(run(*info, ctx).message, "Compute: kernel execution failed: Last: no");
  // The two nodes that finished are counted; the one that failed is not.
  EXPECT_EQ(telemetry::executed_node_count(), before + 2);
}

// A node that only re-describes its input hands the next node a view instead
// of a copy, where the bytes outlive the view and it is dense; otherwise its
// kernel runs. Node 1 drops the first element (a Slice of 1..4).
TEST(ComputeRouted, DenseViewsOfLastReadBytesReplaceCopies) {
  enum class From { GraphInput, Sum, ViewOfGraphInput };  // node 1's input: x, x + 1, or x without its first
  struct Case {
    const char* what;
    From from;
    bool read_again;  // node 2 also reads node 0's output
    // The stride given to node 1's kernel for the view it offers. With 2 the view is not dense, so
    // it cannot stand in for the packed output.
    uint64_t stride;
    // How often node 1's kernel runs in one call: 0 when its output became a view, 1 when the
    // bytes were copied.
    int copies;
    // With x = {1, 2, 3, 4}, the Sum case makes {2, 3, 4, 5}, drops to {3, 4, 5} and ends at {4,
    // 5, 6}. Read again, node 2 adds both of its inputs and 1: 3 + 2 + 1 = 6, then 8 and 10. The
    // view of a view starts from {2, 3, 4} and {3, 4}, which gives 3 + 2 + 1 = 6 and 8.
    std::vector<float> want;
  } cases[] = {
      {"a graph input", From::GraphInput, false, 1, 0, {3, 4, 5}},
      {"an intermediate read last", From::Sum, false, 1, 0, {4, 5, 6}},
      {"an intermediate read again", From::Sum, true, 1, 1, {6, 8, 10}},
      {"a strided view", From::Sum, false, 2, 1, {4, 5, 6}},
      // Graph input memory outlives the call, whoever reads it later.
      {"a view of a graph input read again", From::ViewOfGraphInput, true, 1, 0, {6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    std::vector<CompiledKernelEntry> e;
    if (c.from == From::ViewOfGraphInput) {
      e.push_back(entry(std::make_unique<DropFirstKernel>(), SI::Slice{}, {std::nullopt, std::nullopt, std::nullopt},
                        {DataType::Float32}));
    } else {
      e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    }
    auto view = std::make_unique<DropFirstKernel>(c.stride);
    // Taken before the move into the entry. The info owns the kernel from then on and lives until
    // the count is checked at the end of the iteration.
    const DropFirstKernel* v = view.get();
    e.push_back(entry(std::move(view), SI::Slice{}, {std::nullopt, std::nullopt, std::nullopt}, {DataType::Float32}));
    e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt, std::nullopt}, {DataType::Float32}));
    SubgraphRouting r;
    const NodeInputSource source =
        c.from == From::GraphInput ? NodeInputSource::graph_input(0) : NodeInputSource::intermediate(0);
    const NodeInputSource starts = NodeInputSource::graph_input(1), ends = NodeInputSource::graph_input(2);
    if (c.from == From::ViewOfGraphInput) {
      r.node_inputs.push_back({NodeInputSource::graph_input(0), starts, ends});
    } else {
      r.node_inputs.push_back({NodeInputSource::graph_input(0)});
    }
    r.node_inputs.push_back({source, starts, ends});
    r.node_inputs.push_back({NodeInputSource::intermediate(1)});
    // This second read makes node 2, and no longer node 1, the last reader of intermediate 0. For
    // the Sum source that rules out handing node 1's input on as a view.
    if (c.read_again) r.node_inputs[2].push_back(NodeInputSource::intermediate(0));
    r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::intermediate(1)},
                      {NodeOutputSink::graph_output(0)}};
    r.buffer_count = 2;
    auto info = info_of(std::move(e));
    info->set_routing(std::move(r));
    FakeValue x = floats({4}, {1, 2, 3, 4});
    FakeValue starts_value = make_value<int64_t>(kInt64, {1}, {1});
    // One past the last element of x. Where node 1 reads the three-element view, the end is beyond
    // its input and two elements remain.
    FakeValue ends_value = make_value<int64_t>(kInt64, {1}, {4});
    FakeKernelContext ctx;
    ctx.inputs = {&x, &starts_value, &ends_value};
    // The second call runs with whatever the first one left behind and must give the same values
    // and the same choice between view and copy.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(run(*info, ctx).message, "");
      EXPECT_EQ(first_floats(ctx.output(0), c.want.size()), c.want);
    }
    // The counter adds up over both calls, hence the factor 2.
    EXPECT_EQ(v->calls.load(), 2 * c.copies);
  }
}

// Writes the first elements of its input 0, as many as its output holds.
std::unique_ptr<LambdaKernel> copy_first_floats() {
  return std::make_unique<LambdaKernel>(
      [](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
        // The length comes from the output, which was sized from the Slice's starts and ends, so a
        // stale shape shows up as a wrong number of elements. The starts input is not read: a
        // caller has to pass 0 there.
        for (uint64_t i = 0; i < out[0].numel(); ++i) out[0].typed<float>()[i] = in[0].typed<float>()[i];
        return {};
      });
}

// A group's shapes are kept from call to call only while the graph inputs'
// extents decide them: a Slice whose ends are a constant initializer follows
// x's extents alone, one whose ends are an ordinary input changes with their
// values at the same extents. Node 1 copies the first elements of x + 1.
TEST(ComputeRouted, KeptShapesFollowTheGraphInputs) {
  struct Call {
    int64_t n;  // x = 1..n
    int64_t ends;
    // For n = 4 and ends = 3: x + 1 is {2, 3, 4, 5}, its first three are {2, 3, 4}, and the last
    // node makes them {3, 4, 5}.
    std::vector<float> want;
  };
  struct Case {
    const char* what;
    bool constant_ends;
    // The order matters. With ends as an input, the second call changes nothing but the value of
    // ends, and the fourth repeats the third. With constant ends only n changes, returns to 4, and
    // then falls to 2, below ends, where just two elements are left.
    std::vector<Call> calls;
  } cases[] = {
      {"ends an input", false, {{4, 3, {3, 4, 5}}, {4, 2, {3, 4}}, {6, 5, {3, 4, 5, 6, 7}}, {6, 5, {3, 4, 5, 6, 7}}}},
      {"ends a constant", true, {{4, 3, {3, 4, 5}}, {6, 3, {3, 4, 5}}, {4, 3, {3, 4, 5}}, {2, 3, {3, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    std::vector<CompiledKernelEntry> e;
    e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    e.push_back(
        entry(copy_first_floats(), SI::Slice{}, {std::nullopt, std::nullopt, std::nullopt}, {DataType::Float32}));
    e.push_back(entry(float_sum_kernel(1), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    SubgraphRouting r;
    r.node_inputs = {{NodeInputSource::graph_input(0)},
                     {NodeInputSource::intermediate(0), NodeInputSource::graph_input(1), NodeInputSource::graph_input(2)},
                     {NodeInputSource::intermediate(1)}};
    r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::intermediate(1)},
                      {NodeOutputSink::graph_output(0)}};
    r.buffer_count = 2;
    auto info = info_of(std::move(e));
    info->set_routing(std::move(r));
    // One flag for each graph input, in order: x is ordinary, starts and ends are constant. The
    // other case sets no flags.
    if (c.constant_ends) info->constant_inputs = kernel_ctx::ConstantInputs({false, true, true});
    FakeValue starts = make_value<int64_t>(kInt64, {1}, {0});
    // In the constant case this one value serves all calls, so each of its rows has to name the
    // same ends, here 3.
    FakeValue ends = make_value<int64_t>(kInt64, {1}, {c.calls[0].ends});
    for (const Call& call : c.calls) {
      std::vector<float> values(static_cast<size_t>(call.n));
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
      FakeValue x = floats({call.n}, values);
      // Replaced before each call, so the group sees new contents at unchanged extents {1}.
      if (!c.constant_ends) ends = make_value<int64_t>(kInt64, {1}, {call.ends});
      FakeKernelContext ctx;
      ctx.inputs = {&x, &starts, &ends};
      EXPECT_EQ(run(*info, ctx).message, "");
      // Checked apart from the values, because first_floats would cut or pad a result of the wrong
      // length to fit.
      EXPECT_EQ(ctx.output(0).dims, (std::vector<int64_t>{static_cast<int64_t>(call.want.size())}));
      EXPECT_EQ(first_floats(ctx.output(0), call.want.size()), call.want);
    }
  }
}

// Kept shapes that read an ordinary input's values hold for those values
// only, and a shape that reads a value computed inside the group ends the
// plan: here Slice's ends is x[0], made by node 0, so the same graph inputs'
// extents and ends input give other shapes once x's values change.
TEST(ComputeRouted, KeptShapesNeverFollowValuesComputedInTheGroup) {
  FakeHost host;
  std::vector<CompiledKernelEntry> e;
  e.push_back(entry(std::make_unique<LambdaKernel>(
                        [](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
                          // Reads only in[1], which is x. in[0] is there for its extents {1}, from
                          // which SameAsInput{0} sizes this one-element output.
                          out[0].typed<int64_t>()[0] = static_cast<int64_t>(in[1].typed<float>()[0]);
                          return {};
                        }),
                    SI::SameAsInput{0}, {std::nullopt, std::nullopt}, {DataType::Int64}));
  e.push_back(
      entry(copy_first_floats(), SI::Slice{}, {std::nullopt, std::nullopt, std::nullopt}, {DataType::Float32}));
  SubgraphRouting r;
  // Node 0 takes like_ends first, for the shape, and x second, for the value. Node 1 then uses
  // node 0's result as the ends of its Slice of x.
  r.node_inputs = {{NodeInputSource::graph_input(2), NodeInputSource::graph_input(0)},
                   {NodeInputSource::graph_input(0), NodeInputSource::graph_input(1), NodeInputSource::intermediate(0)}};
  r.node_outputs = {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}};
  r.buffer_count = 1;
  auto info = info_of(std::move(e));
  info->set_routing(std::move(r));
  FakeValue starts = make_value<int64_t>(kInt64, {1}, {0});
  // Stays {0} in every call and its value reaches no kernel, so nothing among the graph inputs but
  // x's contents tells the calls apart.
  FakeValue like_ends = make_value<int64_t>(kInt64, {1}, {0});
  // The first two calls agree, which gives a kept plan the chance to be reused. The next two
  // change x[0] alone: shapes left over from x[0] = 3 would give three elements where two and four
  // are due.
  const std::vector<std::vector<float>> calls = {{3, 9, 9, 9}, {3, 9, 9, 9}, {2, 9, 9, 9}, {4, 9, 9, 9}};
  for (const std::vector<float>& values : calls) {
    FakeValue x = floats({4}, values);
    FakeKernelContext ctx;
    ctx.inputs = {&x, &starts, &like_ends};
    EXPECT_EQ(run(*info, ctx).message, "");
    const auto n = static_cast<int64_t>(values[0]);
    EXPECT_EQ(ctx.output(0).dims, (std::vector<int64_t>{n}));
    EXPECT_EQ(first_floats(ctx.output(0), static_cast<size_t>(n)),
              std::vector<float>(values.begin(), values.begin() + n));
  }
}

TEST(ComputeRouted, RoutingFailures) {
  struct Case {
    // Node inputs, node outputs, buffer count. In each row node 0 is the broken one: it reads host
    // input 4 of one, reads buffer 0 before anything wrote it, has an absent sink the entry does
    // not list as absent, has no sink at all, or writes buffer 3 of one.
    SubgraphRouting routing;
    std::string message;
  } cases[] = {
      {{{{NodeInputSource::graph_input(4)}, {NodeInputSource::intermediate(0)}},
        {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}},
        1},
       "Compute: routing ORT input 4 out of range"},
      {{{{NodeInputSource::intermediate(0)}, {NodeInputSource::intermediate(0)}},
        {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}},
        1},
       "Compute: intermediate buffer 0 not yet written"},
      {{{{NodeInputSource::graph_input(0)}, {NodeInputSource::graph_input(0)}},
        {{NodeOutputSink::absent()}, {NodeOutputSink::graph_output(0)}},
        0},
       "Compute: output slot 0 has Absent sink but was not in absent_output_slots"},
      {{{{NodeInputSource::graph_input(0)}, {NodeInputSource::graph_input(0)}}, {{}, {NodeOutputSink::graph_output(0)}}, 0},
       "Compute: output slot 0 has no sink"},
      {{{{NodeInputSource::graph_input(0)}, {NodeInputSource::graph_input(0)}},
        {{NodeOutputSink::intermediate(3)}, {NodeOutputSink::graph_output(0)}},
        1},
       "Compute: buffer index 3 out of range"},
  };
  // Not const, as the routing is moved out of the row below; each row is good for one run.
  for (Case& c : cases) {
    FakeHost host;
    std::vector<CompiledKernelEntry> e;
    e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    e.push_back(entry(float_sum_kernel(), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
    auto info = info_of(std::move(e));
    info->set_routing(std::move(c.routing));
    FakeValue x = floats({2}, {1, 2});
    FakeKernelContext ctx;
    ctx.inputs = {&x};
    EXPECT_EQ(run(*info, ctx).message, c.message);
  }
}

// Each thread's calls have a length of their own, so a call that took
// another's kept shapes would write the wrong number of elements.
TEST(ComputeRouted, ConcurrentCallsOnOneComputeInfo) {
  FakeHost host;
  // Null, because the kernels would otherwise append to one shared vector from four threads.
  auto info = chain(3, nullptr);
  std::vector<std::thread> threads;
  // The threads only count mismatches; the one assertion comes after all of them have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Lengths 2, 3, 4 and 5 for the four threads.
      const uint64_t len = 2 + static_cast<uint64_t>(t);
      for (int i = 0; i < 50; ++i) {
        // Thread t stays within a few dozen of t * 1000, so a value taken from another thread's
        // call is recognizable. Numbers this small are exact as floats, which allows comparing
        // with !=.
        const float base = static_cast<float>(t * 1000 + i);
        std::vector<float> in(len), expected(len);
        for (uint64_t k = 0; k < len; ++k) {
          in[k] = base + static_cast<float>(k);
          // Three nodes, each adding 1.
          expected[k] = in[k] + 3;
        }
        FakeValue x = floats({static_cast<int64_t>(len)}, in);
        FakeKernelContext ctx;
        ctx.inputs = {&x};
        ort::OrtStatus* st = compute::compute_execute(info->table(), nullptr, ctx.handle());
        // A non-null status ends the condition first, so the output of a failed call is never
        // looked at.
        if (st || ctx.output(0).dims != std::vector<int64_t>{static_cast<int64_t>(len)} ||
            first_floats(ctx.output(0), len) != expected)
          ++wrong;
        // The callback is called directly here and not through run(), so the status is this code's
        // to release.
        if (st) host.api.ReleaseStatus(st);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ComputeRouted, AReentrantCallWorksOnItsOwnScratch) {
  FakeHost host;
  // The kernel below captures inner, inner_x and inner_result by reference, so they are declared
  // first and outlive the outer call.
  auto inner = chain(2, nullptr);
  FakeValue inner_x = floats({2}, {10, 20});
  std::vector<float> inner_result;
  auto outer_kernel = std::make_unique<LambdaKernel>(
      [&](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
        FakeKernelContext ctx;
        ctx.inputs = {&inner_x};
        // Runs on the same thread, in the middle of the outer call, while the outer group's
        // intermediate is still in use as in[0].
        ort::OrtStatus* st = compute::compute_execute(inner->table(), nullptr, ctx.handle());
        if (st) return std::unexpected(tarnel_ep_api::EpError::execution(take(st).message));
        inner_result = first_floats(ctx.output(0), 2);
        // Deliberately after the inner call: in[0] must still hold {2, 3}. Had the inner chain
        // worked in the same scratch, its own first intermediate, {11, 21}, could have overwritten
        // it.
        for (uint64_t j = 0; j < out[0].numel(); ++j) out[0].typed<float>()[j] = in[0].typed<float>()[j] * 2;
        return {};
      });
  auto outer = chain(2, nullptr, std::move(outer_kernel));
  FakeValue x = floats({2}, {1, 2});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*outer, ctx).message, "");
  EXPECT_EQ(inner_result, (std::vector<float>{12, 22}));
  // {1, 2} plus 1 in the first node, doubled in the second.
  EXPECT_EQ(first_floats(ctx.output(0), 2), (std::vector<float>{4, 6}));
}

// ---- Kernel-sized outputs ----------------------------------------------------------

TEST(ComputeKernelSized, OnlyBoundOutputsAreAskedForAndCopied) {
  FakeHost host;
  // One record for each kernel slot. Slot 1 is unbound and has none; slot 2 does have one, with
  // extents {0} and no bytes, which is an empty result and not a missing one.
  auto k = std::make_unique<SizedKernel>(std::vector<std::optional<KernelSizedOutput>>{
      sized_output<float>(DataType::Float32, {3}, {1, 2, 3}), std::nullopt,
      sized_output<int64_t>(DataType::Int64, {0}, {})});
  // Kept so the test can read last_requested once the entry owns the kernel.
  SizedKernel* kernel = k.get();
  auto info = one_node(
      entry(std::move(k), SI::KernelSized{}, {0}, {DataType::Float32, DataType::Int64, DataType::Int64}, {1}));
  FakeValue x = floats({4}, {1, 1, 2, 3});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message, "");
  // One flag for each kernel slot, the unbound one included, so the positions do not shift as the
  // host's output indices do.
  EXPECT_EQ(kernel->last_requested, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(first_floats(ctx.output(0), 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ctx.output(1).dims, std::vector<int64_t>{0});  // the third slot is the host's second output
}

TEST(ComputeKernelSized, ValidationFailures) {
  using Records = std::vector<std::optional<KernelSizedOutput>>;
  struct Case {
    // Slot 1 is listed as absent for every row, so a correct answer would be a matching record for
    // slot 0 and nullopt for slot 1. Each row departs from that in one way.
    Records records;
    // What the graph promises, checked against the records: an Int64 output of shape {2} needs 2 *
    // 8 = 16 bytes, and the row with a single value brings 8.
    std::vector<DataType> declared;
    std::string message;
  } cases[] = {
      {{sized_output<float>(DataType::Float32, {1}, {1}), sized_output<float>(DataType::Float32, {1}, {1})},
       {DataType::Float32, DataType::Float32},
       "Compute: node 0: absent output slot 1 unexpectedly returned bytes"},
      {{sized_output<int64_t>(DataType::Int64, {2}, {1}), std::nullopt},
       {DataType::Int64, DataType::Int64},
       "Compute: node 0: kernel-sized output slot 0 returned 8 bytes, expected 16 for shape [2] and dtype Int64"},
      {{std::nullopt, std::nullopt}, {DataType::Int64, DataType::Int64}, "Compute: node 0: present output slot 0 returned no bytes"},
      {{sized_output<int32_t>(DataType::Int32, {1}, {1}), std::nullopt},
       {DataType::Int64, DataType::Int64},
       "Compute: node 0: kernel-sized output slot 0 returned dtype Int32, but the graph declares Int64"},
      {{sized_output<int64_t>(DataType::Int64, {1}, {1})},
       {DataType::Int64, DataType::Int64},
       "Compute: node 0: kernel-sized output count mismatch: kernel returned 1, node has 2 slots"},
  };
  for (Case& c : cases) {
    FakeHost host;
    auto info = one_node(entry(std::make_unique<SizedKernel>(c.records), SI::KernelSized{}, {0}, c.declared, {1}));
    FakeValue x = floats({1}, {1});
    FakeKernelContext ctx;
    ctx.inputs = {&x};
    EXPECT_EQ(run(*info, ctx).message, c.message);
  }

  FakeHost host;
  auto lazy = std::make_unique<SizedKernel>(Records{});
  // The entry asks for kernel-sized outputs while the kernel says it does not offer them. The
  // record list is empty too, and the expected text shows that the opt-in is reported ahead of the
  // record count.
  lazy->opted_in = false;
  auto info = one_node(entry(std::move(lazy), SI::KernelSized{}, {0}, {DataType::Int64}));
  FakeValue x = floats({1}, {1});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message,
            "Compute: node 0: shape strategy requires kernel-sized outputs, but the kernel did not opt in");
}

TEST(ComputeKernelSized, RoutedRecordsBecomeIntermediates) {
  FakeHost host;
  std::vector<CompiledKernelEntry> e;
  e.push_back(entry(std::make_unique<SizedKernel>(std::vector<std::optional<KernelSizedOutput>>{
                        sized_output<float>(DataType::Float32, {2}, {5, 6})}),
                    SI::KernelSized{}, {std::nullopt}, {DataType::Float32}));
  // SameAsInput{0} has to use the extents {2} that node 0 returned at run time. x has one element,
  // so sizing from it would lose the 7.
  e.push_back(entry(float_sum_kernel(1.0f), SI::SameAsInput{0}, {std::nullopt}, {DataType::Float32}));
  auto info = info_of(std::move(e));
  info->set_routing(SubgraphRouting{{{NodeInputSource::graph_input(0)}, {NodeInputSource::intermediate(0)}},
                                    {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}},
                                    1});
  FakeValue x = floats({1}, {0});
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  EXPECT_EQ(run(*info, ctx).message, "");
  EXPECT_EQ(first_floats(ctx.output(0), 2), (std::vector<float>{6, 7}));
}

// The pool of intermediate buffers a thread keeps between calls: a request
// takes the smallest buffer that holds it, and a full pool keeps the largest
// buffers it was given, so that a group's large values stop costing fresh
// pages on every call.
TEST(IntermediatePool, TakesTheSmallestFitAndKeepsTheLargest) {
  compute::HostPool pool;
  // Wraps bare bytes in the buffer type the pool takes back.
  auto give = [&](compute::HostBytes bytes) {
    compute::IntermediateBuf b;
    b.bytes = std::move(bytes);
    pool.recycle_intermediate(std::move(b));
  };
  auto sorted = [&] {
    // The pool promises no order for its capacities, so they are sorted before comparing.
    auto c = pool.capacities();
    std::ranges::sort(c);
    return c;
  };
  EXPECT_TRUE(pool.take(0).empty());
  // Given out of order, so that picking the first or the last fitting buffer is not mistaken for
  // picking the smallest.
  for (size_t bytes : {100, 10000, 1000}) give(compute::HostBytes(bytes));
  EXPECT_EQ(sorted(), (std::vector<size_t>{100, 1000, 10000}));

  // Both 1000 and 10000 would hold 500; the smaller one is taken. Its size becomes 500 while its
  // capacity stays 1000, so it returns to the pool at full worth.
  compute::HostBytes mid = pool.take(500);
  EXPECT_EQ(mid.size(), 500u);
  EXPECT_EQ(mid.capacity(), 1000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mid.data()) % 64, 0u);
  EXPECT_EQ(sorted(), (std::vector<size_t>{100, 10000}));
  compute::HostBytes fresh = pool.take(20000);  // nothing holds it: the kept ones stay
  EXPECT_EQ(fresh.size(), 20000u);
  EXPECT_EQ(sorted(), (std::vector<size_t>{100, 10000}));
  give(compute::HostBytes(size_t{4} << 20));
  // Only the 4 MiB buffer could hold 256 KiB, but it is 16 times the request, so a new buffer is
  // made and the large one stays. For 1 MiB, 4 times smaller, the next line does get it.
  EXPECT_EQ(pool.take(size_t{256} << 10).capacity(), size_t{256} << 10);  // too small to hold on to the 4 MiB
  EXPECT_EQ(pool.take(size_t{1} << 20).capacity(), size_t{4} << 20);
  // The temporaries above were destroyed and not recycled, so the 4 MiB buffer is gone from the
  // pool.
  EXPECT_EQ(sorted(), (std::vector<size_t>{100, 10000}));

  // Starts at 200 to leave 100 as the single smallest buffer. The loop ends because a pool that is
  // not full accepts each buffer it is given.
  for (size_t bytes = 200; pool.size() < compute::HostPool::kCapacity; bytes += 100) give(compute::HostBytes(bytes));
  give(compute::HostBytes(50000));  // the smallest (100) makes room
  give(compute::HostBytes(50));     // smaller than all: dropped
  const auto kept = sorted();
  EXPECT_EQ(kept.size(), compute::HostPool::kCapacity);
  // 200 in front shows both that 100 was evicted for the 50000 and that the 50 never got in.
  EXPECT_EQ(kept.front(), 200u);
  EXPECT_EQ(kept.back(), 50000u);
}

// Buffers go back to the pool after the node that reads them last, and a
// value nobody reads after the node that writes it.
TEST(ComputeRouted, ReleaseScheduleFollowsTheLastUse) {
  using compute::NodeInputSource;
  using compute::NodeOutputSink;
  SubgraphRouting r;
  // Buffer 0 is read by nodes 1 and 2 and buffer 2 by node 2, so both go after node 2. Buffers 1
  // and 3 have no reader and go right after their writers, nodes 0 and 1.
  r.node_inputs = {{NodeInputSource::graph_input(0)},
                   {NodeInputSource::intermediate(0)},
                   {NodeInputSource::intermediate(0), NodeInputSource::intermediate(2)}};
  r.node_outputs = {{NodeOutputSink::intermediate(0), NodeOutputSink::intermediate(1)},
                    {NodeOutputSink::intermediate(2), NodeOutputSink::intermediate(3)},
                    {NodeOutputSink::graph_output(0)}};
  r.buffer_count = 4;
  const compute::ReleaseSchedule s = compute::release_schedule(r, 3);
  // Copies the range for node n into a vector, so the comparison covers the order of the indices
  // as well as the set.
  auto after = [&](size_t n) { return std::vector<uint64_t>(s.after(n).begin(), s.after(n).end()); };
  EXPECT_EQ(after(0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(after(1), (std::vector<uint64_t>{3}));
  EXPECT_EQ(after(2), (std::vector<uint64_t>{0, 2}));
}

TEST(ComputeState, PlaceholderStateRoundTrip) {
  FakeHost host;
  void* state = nullptr;
  EXPECT_EQ(take(compute::compute_create_state(nullptr, nullptr, &state)).message, "");
  // A successful create has to hand back a non-null state, even though both other arguments were
  // null.
  ASSERT_NE(state, nullptr);
  compute::compute_release_state(nullptr, state);
  // Without a place to store the state, the call has to answer with an error status and not write
  // through the null pointer.
  EXPECT_EQ(take(compute::compute_create_state(nullptr, nullptr, nullptr)).message, "CreateState: out_state is null");
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
