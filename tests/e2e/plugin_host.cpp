/*
 * Runs one model through a session that uses the plug-in's provider and through one that uses only
 * the host's own, then compares the outputs. set_up fills the environment, the registration and a
 * direct plug-in handle, and the session and counter methods dereference these, so it must have
 * succeeded first. The checks read the executed-node counter before and after our run, which shows
 * that the nodes really ran on our provider. Assignment counts come from what the host recorded
 * when the session was made.
 */
#include "plugin_host.h"

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "support/built_paths.h"

namespace tarnel_e2e {

std::string plugin_path() {
  // A variable that is set but empty counts as unset and falls through to the built path.
  if (const char* p = std::getenv("TARNEL_PLUGIN_LIB"); p && *p) return p;
  return tarnel_test::built_path("TARNEL_TEST_PLUGIN", TARNEL_PLUGIN_PATH);
}

ModelCase built(const std::string& name, const ModelParams& params) {
  auto c = build_model(name, params);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : ModelCase{};
}

bool provider_has(std::initializer_list<const char*> ops, uint64_t opset) {
  // Built on the first call and then reused; it comes from the kernel code linked into the test,
  // not from the loaded plug-in.
  static const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  for (const char* op : ops)
    if (!registry.supports(op, "", opset)) return false;
  return true;
}

void PluginHost::SetUp() { set_up(zendra_ort_sys::ORT_LOGGING_LEVEL_ERROR); }

void PluginHost::set_up(zendra_ort_sys::OrtLoggingLevel level) {
  auto e = Env::create(level, "tarnel-e2e");
  // Each assertion returns from set_up at once, leaving the later members empty; GoogleTest then
  // skips the test body but still calls TearDown.
  ASSERT_TRUE(e) << e.error();
  env = std::move(*e);
  auto lib = env->register_ep_library(kRegistration, plugin_path());
  ASSERT_TRUE(lib) << lib.error();
  library = std::move(*lib);
  auto p = PluginLibrary::open(plugin_path());
  ASSERT_TRUE(p) << p.error();
  plugin = std::move(*p);
}

void PluginHost::TearDown() {
  // The registration was made through env, so it goes before env does. Resetting an empty optional
  // does nothing, which covers a SetUp that stopped halfway.
  library.reset();
  plugin.reset();
  env.reset();
}

HostResult<Session> PluginHost::our_session(const std::filesystem::path& model, bool exclusive, int threads) {
  auto so = TARNEL_TRY(SessionOptions::create(threads));
  // Has to be requested before the session is created, because nodes_on reads this record
  // afterwards.
  TARNEL_TRY(so.record_ep_graph_assignment_info());
  if (exclusive) TARNEL_TRY(so.disable_cpu_ep_fallback());
  auto devices = TARNEL_TRY(env->ep_devices_named(kOurEp));
  TARNEL_TRY(so.append_ep(*env, devices));
  return Session::create(*env, model, so);
}

HostResult<Session> PluginHost::host_session(const std::filesystem::path& model, int threads) {
  // No provider is appended, so the registered plug-in takes no part in this session.
  auto so = TARNEL_TRY(SessionOptions::create(threads));
  return Session::create(*env, model, so);
}

HostResult<PluginHost::SessionPair> PluginHost::both_sessions(const std::filesystem::path& model, bool exclusive,
                                                             int threads) {
  auto ours = TARNEL_TRY(our_session(model, exclusive, threads));
  auto host = TARNEL_TRY(host_session(model, threads));
  return SessionPair{std::move(ours), std::move(host)};
}

// The count is cumulative, so callers subtract an earlier reading. A failed read is reported and
// gives 0.
uint64_t PluginHost::executed() const {
  auto n = plugin->counter("vorq_ep_executed_node_count");
  EXPECT_TRUE(n) << n.error();
  return n.value_or(0);
}

void PluginHost::expect_onnx_node_test(const std::string& name, Tolerance tol) {
  SCOPED_TRACE(name);
  const auto dir = onnx_node_test_dir(name);
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
  auto c = load_test_case(dir);
  ASSERT_TRUE(c) << c.error();
  auto ours = our_session(c->model, /*exclusive=*/true);
  ASSERT_TRUE(ours) << ours.error();
  // Not asserted: when the host cannot load the model, the stored outputs still serve as the
  // reference.
  auto host = host_session(c->model);
  for (const DataSet& d : c->data_sets) {
    const uint64_t before = executed();
    auto got = ours->run(d.inputs);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(executed() - before, 1u);
    auto want = host ? host->run(d.inputs) : std::unexpected(HostError::harness("node test", "no host session"));
    if (want) {
      EXPECT_EQ(compare_outputs(*got, *want, tol), "") << "against the host";
    }
    // If the host ran but misses the stored outputs by more than tol, ours need only match the
    // host. The test on want comes first, so a missing result is not dereferenced.
    if (!want || compare_outputs(*want, d.outputs, tol).empty()) {
      EXPECT_EQ(compare_outputs(*got, d.outputs, tol), "") << "against the test's outputs";
    }
  }
}

std::string PluginHost::expect_nodes_like_host(const std::string& nodes, size_t count, Tolerance tol, int threads,
                                        const ModelParams& extra) {
  ModelParams params = {{"nodes", nodes}};
  params.insert(params.end(), extra.begin(), extra.end());
  auto c = build_model("nodes", params);
  EXPECT_TRUE(c) << c.error();
  // An empty return here does not mean success; the failure is already recorded by the expectation
  // above.
  if (!c) return "";
  auto ours = our_session(c->model, /*exclusive=*/true, threads);
  EXPECT_TRUE(ours) << ours.error();
  if (!ours) return "";
  const uint64_t before = executed();
  auto got = ours->run(c->data_sets[0].inputs);
  EXPECT_TRUE(got) << got.error();
  if (!got) return "";
  EXPECT_EQ(executed() - before, count);
  // Made after our run, so execution and node count are checked even when the host lacks a kernel.
  auto host = host_session(c->model, threads);
  if (!host) return to_string(host.error());
  auto want = host->run(c->data_sets[0].inputs);
  EXPECT_TRUE(want) << want.error();
  if (want) {
    EXPECT_EQ(compare_outputs(*got, *want, tol), "");
  }
  return "";
}

void PluginHost::expect_same(const Session& ours, const Session& host, std::span<const Tensor> inputs, uint64_t nodes,
                             Tolerance tol) {
  const uint64_t before = executed();
  auto a = ours.run(inputs);
  ASSERT_TRUE(a) << a.error();
  // Checked before the host runs, so the difference covers our run alone.
  EXPECT_EQ(executed() - before, nodes);
  auto b = host.run(inputs);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(compare_outputs(*a, *b, tol), "");
}

size_t nodes_on(const Session& s, const std::string& ep) {
  auto assignment = s.ep_graph_assignment();
  EXPECT_TRUE(assignment) << assignment.error();
  size_t n = 0;
  // A failed read yields 0, which could satisfy a caller expecting none, but the expectation above
  // has already failed the test. Otherwise subgraphs add up: 3 nodes and 1 node on ep give 4.
  for (const auto& sg : assignment.value_or(std::vector<AssignedSubgraph>{}))
    if (sg.ep_name == ep) n += sg.nodes.size();
  return n;
}

}  // namespace tarnel_e2e
