// The binding in the real host: registration, claims, routed groups,
// symbolic and empty shapes, concurrency, partial claims and the failures the
// host is handed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

// Values climb by step from start - 1 and wrap every 17 elements: with start 0.5 they go -0.5,
// -0.25 and so on up to 3.5 at i = 16, then -0.5 again at i = 17. They stay small however large n
// is, so an absolute tolerance means the same for every tensor size. n = 0 gives an empty vector,
// which the zero-row case below relies on.
std::vector<float> iota_floats(size_t n, float start, float step = 0.25f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 17) - 1.0f;
  return v;
}

using RegistrationTest = PluginHost;

TEST_F(RegistrationTest, ListsItsDeviceAndSurvivesUnregisterAndRegisterAgain) {
  auto devices = env->ep_devices_named(kOurEp);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().ep_vendor, "vorq");
  EXPECT_EQ(devices->front().ep_metadata.at("version"), "0.1.0");
  EXPECT_EQ(devices->front().hardware_type, zendra_ort_sys::OrtHardwareDeviceType_CPU);

  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_chain");
  // The session is local to the lambda, so none is left open when the library is unregistered
  // below. A failed ASSERT in here leaves only the lambda; the test goes on with its next step.
  auto run_once = [&] {
    auto s = our_session(c.model, /*exclusive=*/true);
    ASSERT_TRUE(s) << s.error();
    auto out = s->run(c.data_sets[0].inputs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(compare_outputs(*out, c.data_sets[0].outputs, {1e-4, 1e-4}), "");
  };
  run_once();
  // Read after the first run to serve as the baseline for the check at the end, which needs it to
  // be at least 1.
  auto calls = plugin->counter("vorq_ep_get_capability_call_count");
  ASSERT_TRUE(calls) << calls.error();
  EXPECT_GE(*calls, 1u);

  // The test's own handle goes first, so that the host's registration is what the next step ends.
  // Until plugin is opened again further down, no counter can be read.
  plugin.reset();
  ASSERT_TRUE(library->unregister());
  // With the library gone the lookup itself must fail, not return an empty list.
  EXPECT_FALSE(env->ep_devices_named(kOurEp));
  auto again = env->register_ep_library(kRegistration, plugin_path());
  ASSERT_TRUE(again) << again.error();
  library = std::move(*again);
  ASSERT_TRUE(env->ep_devices_named(kOurEp));
  run_once();
  // The same instance of the library served again: its counters carried on.
  auto reopened = PluginLibrary::open(plugin_path());
  ASSERT_TRUE(reopened) << reopened.error();
  plugin = std::move(*reopened);
  // Strictly greater, because the second run_once built one more session and so asked for
  // capabilities again. An instance that started afresh would have counted only that session: 1
  // against a baseline of 1 would not pass.
  EXPECT_GT(plugin->counter("vorq_ep_get_capability_call_count").value_or(0), *calls);
}

TEST_F(RegistrationTest, UnregisteringLeavesTheLibraryMapped) {
  // Only the host holds the library; it pins itself into the process at
  // start-up, so unregistering must not unmap it.
  plugin.reset();
  ASSERT_TRUE(library->unregister());
  // RTLD_NOLOAD never loads anything: it gives a handle only if the library is already in the
  // process, so the probe cannot bring about what it checks. A handle it does give adds a
  // reference, hence the dlclose below.
  void* still_mapped = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still_mapped, nullptr);
  if (still_mapped) dlclose(still_mapped);
}

TEST_F(RegistrationTest, TelemetryCountersResetToZero) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_chain");
  auto s = our_session(c.model, true);
  ASSERT_TRUE(s) << s.error();
  // The run is needed for executed_node_count; building the session alone would leave it where it
  // was.
  ASSERT_TRUE(s->run(c.data_sets[0].inputs));
  for (const char* name : {"compiled_node_count", "constant_weight_inputs", "get_capability_call_count",
                           "executed_node_count"}) {
    SCOPED_TRACE(name);
    // The fallbacks are chosen to fail: a counter that cannot be read counts as 0 here, where more
    // than 0 is wanted, and as 1 after the reset, where 0 is wanted.
    EXPECT_GT(plugin->counter(std::string("vorq_ep_") + name).value_or(0), 0u);
    ASSERT_TRUE(plugin->call(std::string("vorq_ep_reset_") + name));
    EXPECT_EQ(plugin->counter(std::string("vorq_ep_") + name).value_or(1), 0u);
  }
}

using RoutedGroupTest = PluginHost;

TEST_F(RoutedGroupTest, AChainOfMatMulsIsOneGroupWithRoutedIntermediates) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  // Each neighbouring pair in dims is one weight matrix, so four extents make three MatMuls: 8x16,
  // 16x4 and 4x5. The three expected below for nodes, executions and weights all follow from this
  // list and change with it.
  const ModelCase c = built("matmul_chain", {{"dims", "[8, 16, 4, 5]"}});
  // The counter is the process's: other tests of this process add to it.
  const uint64_t weights_before = plugin->counter("vorq_ep_constant_weight_inputs").value_or(0);
  auto sessions = both_sessions(c.model, true);
  ASSERT_TRUE(sessions) << sessions.error();
  // These are references into sessions, which must outlive every use of them.
  auto& [ours, host] = *sessions;
  EXPECT_EQ(nodes_on(ours, kOurEp), 3u);
  expect_same(ours, host, c.data_sets[0].inputs, 3);
  // The weights are constant initializers; each node's second input counts.
  EXPECT_EQ(plugin->counter("vorq_ep_constant_weight_inputs").value_or(0) - weights_before, 3u);
}

// Zero rows among them: empty tensors flow through the group too.
TEST_F(RoutedGroupTest, SymbolicDimensionsAreResolvedOnEveryCall) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_chain");
  auto sessions = both_sessions(c.model, true);
  ASSERT_TRUE(sessions) << sessions.error();
  auto& [ours, host] = *sessions;
  // The row count goes up and down on one session, through empty and on to the largest, so extents
  // or buffers kept from an earlier call would show as a wrong shape or wrong values.
  for (int64_t m : {1, 7, 0, 2, 33}) {
    SCOPED_TRACE(m);
    const Tensor x = Tensor::of<float>("x", {m, 8}, iota_floats(static_cast<size_t>(m) * 8, 0.5f));
    expect_same(ours, host, std::span(&x, 1), 2);
  }
}

// Output extents that follow input values alone: the shape and the starts
// change between runs while every input extent stays the same.
TEST_F(RoutedGroupTest, ShapeOperandsThatChangeBetweenRunsGiveNewExtents) {
  TARNEL_NEED_KERNELS(18, "Add", "Reshape", "Slice", "Neg");
  const ModelCase c = built("shape_operands");
  auto sessions = both_sessions(c.model, true);
  ASSERT_TRUE(sessions) << sessions.error();
  auto& [ours, host] = *sessions;
  EXPECT_EQ(nodes_on(ours, kOurEp), 4u);
  ASSERT_EQ(c.data_sets.size(), 5u);
  for (size_t i = 0; i < c.data_sets.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked twice: first against the host, then by another run against the outputs stored with
    // the data set, with zero tolerance, so that agreeing with the host on a wrong result is not
    // enough.
    expect_same(ours, host, c.data_sets[i].inputs, 4);
    auto got = ours.run(c.data_sets[i].inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(compare_outputs(*got, c.data_sets[i].outputs, {0, 0}), "");
  }
}

using ConcurrencyTest = PluginHost;

// Both sessions stay alive while their runs alternate on a single thread. Their models differ in
// extents and seed, so state leaking from one group into the other would change the results.
TEST_F(ConcurrencyTest, TwoSessionsAtOnce) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase a = built("matmul_chain");
  const ModelCase b = built("matmul_chain", {{"dims", "[5, 3, 9]"}, {"m", "4"}, {"seed", "3"}});
  auto sa = our_session(a.model, true);
  auto sb = our_session(b.model, true);
  ASSERT_TRUE(sa && sb);
  for (int round = 0; round < 3; ++round) {
    // The pairs hold pointers, so the loop uses the two sessions and cases themselves.
    for (auto [s, c] : {std::pair{&*sa, &a}, std::pair{&*sb, &b}}) {
      auto out = s->run(c->data_sets[0].inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs, {1e-4, 1e-4}), "");
    }
  }
}

TEST_F(ConcurrencyTest, ConcurrentRunsOnOneSession) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_chain", {{"dims", "[32, 64, 16]"}});
  auto sessions = both_sessions(c.model, true, /*threads=*/2);
  ASSERT_TRUE(sessions) << sessions.error();
  auto& [ours, host] = *sessions;
  constexpr int kThreads = 4, kRuns = 20;
  std::vector<Tensor> inputs;
  std::vector<std::vector<Tensor>> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t gets 3 + t rows, so runs of 3, 4, 5 and 6 rows overlap on one session and a
    // mixed-up buffer or shape shows in the output. The host's answers are worked out here, before
    // any thread starts; from then on both vectors are only read.
    inputs.push_back(Tensor::of<float>("x", {3 + t, 32}, iota_floats(static_cast<size_t>(3 + t) * 32, 0.1f * t)));
    auto want = host.run(std::span(&inputs.back(), 1));
    ASSERT_TRUE(want) << want.error();
    expected.push_back(std::move(*want));
  }
  // Threads only count what went wrong, and the one assertion follows after the join. An ASSERT
  // inside a thread would end just that thread's function.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays valid since every thread is joined before the end of the test.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        auto out = ours.run(std::span(&inputs[t], 1));
        // A failed run and a wrong result both count; the order matters, as *out may be read only
        // once out is known to hold a value.
        if (!out || !compare_outputs(*out, expected[t], {1e-4, 1e-4}).empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

using PartialTest = PluginHost;

// Our operator on both sides of one the provider does not have.
TEST_F(PartialTest, TheHostRunsWhatWeDoNotClaim) {
  // Counts the operators really tried: a missing kernel skips its own round, and the test as a
  // whole is skipped only if no round ran.
  size_t ran = 0;
  for (const char* op : {"MatMul", "Add"}) {
    SCOPED_TRACE(op);
    if (!provider_has({op}, 17)) continue;
    ++ran;
    const ModelCase c = built("partial", {{"op", op}});
    auto sessions = both_sessions(c.model, /*exclusive=*/false);
    ASSERT_TRUE(sessions) << sessions.error();
    auto& [ours, host] = *sessions;
    EXPECT_EQ(nodes_on(ours, kOurEp), 2u);
    expect_same(ours, host, c.data_sets[0].inputs, 2);
    // Without the fallback the unclaimed node cannot run anywhere.
    EXPECT_FALSE(our_session(c.model, /*exclusive=*/true));
  }
  if (ran == 0) GTEST_SKIP() << "the provider has no kernel yet for MatMul or Add";
}

TEST_F(PartialTest, ElementwiseChainsFullyOnTheProvider) {
  struct Case {
    const char* ops;
    // The distinct operators of ops, each looked up once; three Adds need a single entry.
    std::vector<const char*> kernels;
  } cases[] = {
      {"[\"Add\", \"Add\", \"Add\"]", {"Add"}},
      {"[\"Add\", \"Mul\", \"Sub\", \"Div\"]", {"Add", "Mul", "Sub", "Div"}},
  };
  size_t ran = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ops);
    bool have = true;
    for (const char* op : k.kernels) have = have && provider_has({op}, 14);
    if (!have) continue;
    ++ran;
    // n stays symbolic, so one pair of sessions serves all the data sets, the empty one with n = 0
    // included.
    const ModelCase c = built("chain", {{"ops", k.ops}, {"shape", "[\"n\", 4]"}, {"sizes", "{\"n\": 3}"},
                                        {"more", "[{\"n\": 1}, {\"n\": 6}, {\"n\": 0}]"}});
    auto sessions = both_sessions(c.model, true);
    ASSERT_TRUE(sessions) << sessions.error();
    auto& [ours, host] = *sessions;
    // A single kernel stands for the chain of three Adds, otherwise the chain has four operators.
    // The number of kernels is not the number of nodes, so a new case in the table needs this
    // choice looked at again, here and in the next line.
    EXPECT_EQ(nodes_on(ours, kOurEp), k.kernels.size() == 1 ? 3u : 4u);
    for (const DataSet& d : c.data_sets) expect_same(ours, host, d.inputs, k.kernels.size() == 1 ? 3 : 4);
  }
  if (ran == 0) GTEST_SKIP() << "the provider has no elementwise kernels yet";
}

using FailureTest = PluginHost;

TEST_F(FailureTest, AKernelErrorReachesTheHostAndTheProcessLives) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_dynamic");
  auto ours = our_session(c.model, true);
  ASSERT_TRUE(ours) << ours.error();
  // The inner extents are 4 and 5. The model leaves its dimensions open, so the session builds and
  // the mismatch comes up only when the kernel runs.
  const Tensor a = Tensor::of<float>("a", {2, 4}, iota_floats(8, 0));
  const Tensor b = Tensor::of<float>("b", {5, 3}, iota_floats(15, 0));
  const Tensor bad[] = {a, b};
  auto out = ours->run(bad);
  ASSERT_FALSE(out);
  // The host puts its own words around our status message, which names the
  // failure once.
  const std::string& text = out.error().message;
  const size_t at = text.find("Status Message: ");
  ASSERT_NE(at, std::string::npos) << out.error();
  // The 16 is the length of "Status Message: ". Comparing all the rest for equality, not searching
  // in it, is what shows that the text appears once with nothing after it. The ASSERT above keeps
  // npos out of this sum.
  EXPECT_EQ(text.substr(at + 16), "Compute: kernel execution failed: MatMul: inner dims disagree (4 vs 5)");
  // The same session still serves good inputs.
  auto good = ours->run(c.data_sets[0].inputs);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(compare_outputs(*good, c.data_sets[0].outputs, {1e-4, 1e-4}), "");
}

TEST_F(FailureTest, ShapeInferenceFailuresCarryTheirText) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_dynamic", {{"rank_a", "3"}, {"rank_b", "3"}});
  auto ours = our_session(c.model, true);
  ASSERT_TRUE(ours) << ours.error();
  // The inner extents agree (3 and 3) and only the batch extents 5 and 4 clash. That is caught in
  // shape inference, before the kernel, so the message has another prefix than in the test above.
  const Tensor a = Tensor::of<float>("a", {5, 2, 3}, iota_floats(30, 0));
  const Tensor b = Tensor::of<float>("b", {4, 3, 4}, iota_floats(48, 0));
  const Tensor bad[] = {a, b};
  auto out = ours->run(bad);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("Compute: shape inference failed: MatMul: incompatible batch dims: [5, 2, 3] vs "
                                     "[4, 3, 4]"),
            std::string::npos)
      << out.error();
}

TEST_F(FailureTest, IncompatibleBroadcastAtComputeCarriesItsText) {
  TARNEL_NEED_KERNELS(14, "Add");
  const ModelCase c = built("chain", {{"ops", "[\"Add\"]"}, {"shape", "[\"n\"]"}});
  auto ours = our_session(c.model, true);
  ASSERT_TRUE(ours) << ours.error();
  // Extents 3 and 4 cannot broadcast, as they differ and neither is 1.
  const Tensor bad[] = {Tensor::of<float>("x", {3}, {1, 2, 3}), Tensor::of<float>("c0", {4}, {1, 2, 3, 4})};
  auto out = ours->run(bad);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find(
                "Status Message: Compute: shape inference failed: broadcast failed: broadcast incompatible: [3] vs [4]"),
            std::string::npos)
      << out.error();
}

TEST_F(FailureTest, AGroupDeclinedAtCompileFailsTheSessionWithItsText) {
  TARNEL_NEED_KERNELS(13, "Mod");
  // The kernel factory refuses fmod = 2; the claim does not look at it.
  const ModelCase c = built("node", {{"op", "Mod"},
                                     {"opset", "13"},
                                     {"inputs", "[[\"int32\", [4]], [\"int32\", [4]]]"},
                                     {"attrs", "{\"fmod\": 2}"}});
  // The fallback is allowed here and still does not help: the node has already been claimed when
  // its kernel is refused, so the whole session fails.
  auto declined = our_session(c.model, /*exclusive=*/false);
  ASSERT_FALSE(declined);
  // The message names the stage once, then the factory's own reason.
  EXPECT_NE(declined.error().message.find("Compile: get_kernel failed for node 'mod' (Mod): Mod: "), std::string::npos)
      << declined.error();
  // The provider and the process carry on.
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase good = built("matmul_chain");
  auto s = our_session(good.model, true);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->run(good.data_sets[0].inputs));
}

TEST_F(FailureTest, SessionsComeAndGoWithoutLeaking) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  const ModelCase c = built("matmul_chain");
  const uint64_t compiled = plugin->counter("vorq_ep_compiled_node_count").value_or(0);
  for (int i = 0; i < 10; ++i) {
    auto s = our_session(c.model, true);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->run(c.data_sets[0].inputs));
  }
  // Ten sessions of two MatMuls each make exactly 20: every session compiles its own nodes, and
  // running them adds nothing. The difference is taken because the counter belongs to the process.
  EXPECT_EQ(plugin->counter("vorq_ep_compiled_node_count").value_or(0) - compiled, 20u);
}

}  // namespace
}  // namespace tarnel_e2e
