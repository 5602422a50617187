// The harness against the real host: sessions on the host's CPU provider,
// errors carried as values, and plug-in registration with a stub provider.
#include "host_harness/host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host_api/contains.h"
#include "host_harness/models.h"
#include "host_harness/plugin.h"

namespace tarnel_host_harness {
namespace {

// The code is kHarnessError and not one of the host's, since no host was loaded that could have
// produced a status.
TEST(HostHarness, MissingLibraryFailsWithTheFetchHint) {
  auto h = Host::load("/nonexistent/tarnel/libonnxruntime.so.1");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, kHarnessError);
  EXPECT_TRUE(contains(h.error().message, "tools/fetch_host.sh")) << h.error();
}

// A lookup for an unknown provider is an error, not an empty list, and its message names the
// providers that do exist.
TEST(HostHarness, ListsTheHostCpuDevice) {
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto devices = env->ep_devices_named("CPUExecutionProvider");
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  const EpDevice& d = devices->front();
  EXPECT_EQ(d.ep_vendor, "Microsoft");
  EXPECT_EQ(d.hardware_type, zendra_ort_sys::OrtHardwareDeviceType_CPU);
  EXPECT_EQ(d.ep_metadata.at("version"), "1.30.0");
  auto none = env->ep_devices_named("no_such_ep");
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().message, "CPUExecutionProvider")) << none.error();
}

// Models built by the Python helpers run on the host's CPU provider and match
// their numpy reference.
TEST(HostHarness, BuiltModelsMatchNumpyOnTheCpuProvider) {
  // Params are passed to the model builder as text, and an empty set leaves its defaults in place.
  // Tolerances follow the element type: 1e-3 for float16, whose relative step is about 1e-3, and
  // 1e-12 for float64. The second row adds a [4] tensor to a [2, 3, 4] one, so it also covers
  // broadcasting.
  struct Case {
    std::string model;
    ModelParams params;
    Tolerance tol;
  } cases[] = {
      {"add", {}, {}},
      {"add", {{"shape", "[2, 3, 4]"}, {"shape_b", "[4]"}}, {}},
      {"add", {{"dtype", "int64"}, {"shape", "[5]"}}, {}},
      {"add", {{"dtype", "float16"}, {"shape", "[7]"}}, {1e-3, 1e-3}},
      {"matmul", {}, {1e-5, 1e-5}},
      {"matmul", {{"m", "5"}, {"k", "33"}, {"n", "7"}, {"batch", "[2, 3]"}}, {1e-4, 1e-4}},
      {"matmul", {{"dtype", "float64"}, {"k", "16"}}, {1e-12, 1e-12}},
  };
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + std::to_string(c.params.size()) + " params");
    auto built = build_model(c.model, c.params);
    ASSERT_TRUE(built) << built.error();
    // at() throws if the builder returned no data set, which fails the test instead of reading
    // past the end.
    const DataSet& data = built->data_sets.at(0);
    auto out = run_model(*env, built->model, data.inputs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(compare_outputs(*out, data.outputs, c.tol), "");
  }
}

// ONNX backend node tests read from their TensorProto files and run on the
// host: numeric, half, uint8 and string tensors. (The bfloat16 cases
// of this data set store bfloat16 tensors as uint16, so they are left out.)
TEST(HostHarness, OnnxBackendNodeTestsPassOnTheCpuProvider) {
  // The names are directories of the ONNX backend node tests; onnx_node_test_dir turns each into a
  // path.
  const char* tests[] = {
      "test_add",
      "test_add_bcast",
      "test_add_uint8",
      "test_matmul_3d",
      "test_matmulinteger",
      "test_cast_FLOAT_to_FLOAT16",
      "test_cast_FLOAT16_to_DOUBLE",
      "test_cast_STRING_to_FLOAT",
  };
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  for (const char* name : tests) {
    SCOPED_TRACE(name);
    auto c = load_test_case(onnx_node_test_dir(name));
    ASSERT_TRUE(c) << c.error();
    // Without this check a case with no data sets would skip the loop below and pass untested.
    ASSERT_FALSE(c->data_sets.empty());
    for (const DataSet& data : c->data_sets) {
      auto out = run_model(*env, c->model, data.inputs);
      ASSERT_TRUE(out) << out.error();
      // One tolerance serves the whole list because it has no effect on int32 results, such as
      // those of test_matmulinteger, which compare exactly.
      EXPECT_EQ(compare_outputs(*out, data.outputs, {1e-4, 1e-4}), "");
    }
  }
}

TEST(HostHarness, SessionConfigEntriesRoundTrip) {
  auto so = SessionOptions::create(2);
  ASSERT_TRUE(so) << so.error();
  // The helper has to store "1" under the key that is read back below, so this checks the key's
  // spelling as well as the call.
  ASSERT_TRUE(so->disable_cpu_ep_fallback());
  // The value is 33 characters long, so a read through a sixteen-byte buffer could not return it
  // whole.
  ASSERT_TRUE(so->add_config("tarnel.test.key", "a longer value than sixteen bytes"));
  auto fallback = so->config("session.disable_cpu_ep_fallback");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, std::optional<std::string>("1"));
  auto long_value = so->config("tarnel.test.key");
  ASSERT_TRUE(long_value) << long_value.error();
  EXPECT_EQ(*long_value, std::optional<std::string>("a longer value than sixteen bytes"));
  auto missing = so->config("tarnel.test.absent");
  // An absent key is a successful read with an empty optional; an error is kept for a read that
  // failed.
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

// Failures reach the caller with the host's code and message.
TEST(HostHarness, HostFailuresCarryTheHostsCodeAndMessage) {
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto so = SessionOptions::create();
  ASSERT_TRUE(so) << so.error();

  // The environment and the options are valid, so the missing file is the only thing that can fail
  // here.
  auto no_model = Session::create(*env, "/nonexistent/model.onnx", *so);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().code, zendra_ort_sys::ORT_NO_SUCHFILE);
  EXPECT_TRUE(contains(no_model.error().message, "/nonexistent/model.onnx")) << no_model.error();

  // The message must carry both the host's own words and the dynamic loader's reason. The latter
  // is the wording of the Linux loader, so this expectation is tied to that platform.
  auto no_library = env->register_ep_library("missing", "/nonexistent/libtarnel_missing.so");
  ASSERT_FALSE(no_library);
  EXPECT_EQ(no_library.error().code, zendra_ort_sys::ORT_FAIL);
  EXPECT_TRUE(contains(no_library.error().message, "Failed to load library")) << no_library.error();
  EXPECT_TRUE(contains(no_library.error().message, "cannot open shared object file")) << no_library.error();

  auto c = build_model("add");
  ASSERT_TRUE(c) << c.error();
  auto session = Session::create(*env, c->model, *so);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"y"}));
  // The model's inputs are a and b, so the host itself rejects zz, and its code comes through
  // unchanged.
  auto wrong_name = session->run(std::vector<Tensor>{Tensor::of<float>("zz", {1}, {1.f})});
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code, zendra_ort_sys::ORT_INVALID_ARGUMENT);
  EXPECT_TRUE(contains(wrong_name.error().message, "zz")) << wrong_name.error();
  // A 2 x 2 float tensor needs 16 bytes and this one holds 8. The harness reports that itself,
  // hence kHarnessError and not a code from the host.
  auto wrong_size = to_host_value(Tensor::of<float>("a", {2, 2}, {1.f, 2.f}));
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().code, kHarnessError);
}

// Registration, device listing, provider selection and the plug-in's own
// exports, with a stub plug-in that claims no node.
TEST(HostHarness, PluginLibraryLifecycle) {
  // The nesting of the blocks sets the lifetimes: the session ends before the library is
  // unregistered, and the library goes before the environment. Keep that order when adding steps,
  // since a session may still use code and devices that belong to the plug-in.
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto c = build_model("add");
  ASSERT_TRUE(c) << c.error();
  // This handle is opened apart from the host's registration, so the counters can be read before
  // the library is registered and after it is unregistered.
  auto plugin = PluginLibrary::open(TARNEL_STUB_EP_PATH);
  ASSERT_TRUE(plugin) << plugin.error();
  // Other tests in the same process may already have driven the stub, so the check further down
  // compares with this starting count and not with zero.
  auto creates_before = plugin->counter("tarnel_stub_create_ep_count");
  ASSERT_TRUE(creates_before) << creates_before.error();
  {
    auto library = env->register_ep_library("stub", TARNEL_STUB_EP_PATH);
    ASSERT_TRUE(library) << library.error();
    auto devices = env->ep_devices_named("tarnel_stub");
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ(devices->front().ep_vendor, "tarnel-tests");
    EXPECT_EQ(devices->front().ep_metadata.at("version"), "0.0.1");
    EXPECT_EQ(devices->front().ep_metadata.at("library_path"), TARNEL_STUB_EP_PATH);
    {
      // The host records which provider took which node only when this entry is set before the
      // session is created; ep_graph_assignment below depends on it.
      RunConfig config{.config_entries = {{"session.record_ep_graph_assignment_info", "1"}},
                       .ep_name = "tarnel_stub"};
      auto session = make_session(*env, c->model, config);
      ASSERT_TRUE(session) << session.error();
      // The stub claims nothing, so the host's CPU provider runs the node.
      auto assignment = session->ep_graph_assignment();
      ASSERT_TRUE(assignment) << assignment.error();
      // The model is a single Add, so one group holding one node accounts for the whole graph.
      ASSERT_EQ(assignment->size(), 1u);
      EXPECT_EQ(assignment->front().ep_name, "CPUExecutionProvider");
      ASSERT_EQ(assignment->front().nodes.size(), 1u);
      EXPECT_EQ(assignment->front().nodes[0].op_type, "Add");
      auto out = session->run(c->data_sets[0].inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs), "");
      // The counter the host drove is the one this handle reads.
      EXPECT_EQ(plugin->counter("tarnel_stub_create_ep_count"), *creates_before + 1);
      // Only a lower bound is checked, because the host may ask a provider for its capability more
      // than once while it prepares a session.
      EXPECT_GE(*plugin->counter("tarnel_stub_get_capability_count"), 1u);

      // The same setup with fallback forbidden must fail: the stub claims nothing, so Add could
      // only go to the CPU provider. It comes after the counter check because a second session
      // could raise the create count again.
      RunConfig strict = config;
      strict.config_entries.push_back({"session.disable_cpu_ep_fallback", "1"});
      auto refused = make_session(*env, c->model, strict);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(contains(refused.error().message, "fallback to CPU EP has been explicitly disabled"))
          << refused.error();
    }
    // Unregistering explicitly lets the result be checked, and the lookup that follows shows that
    // the stub's device has gone from the environment.
    ASSERT_TRUE(library->unregister());
    EXPECT_FALSE(env->ep_devices_named("tarnel_stub"));
  }
  // The separate handle still answers after unregistering, and a counter the stub does not export
  // comes back as an error that names the symbol.
  auto missing = plugin->counter("vorq_ep_executed_node_count");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(contains(missing.error().message, "exports no vorq_ep_executed_node_count")) << missing.error();
}

// Environments are released and made again within one process (each test
// makes its own).
TEST(HostHarness, EnvironmentCanBeMadeAgain) {
  // The model is built once, outside the loop, because it does not depend on an environment.
  auto c = build_model("add");
  ASSERT_TRUE(c) << c.error();
  for (int round = 0; round < 2; ++round) {
    // Both objects belong to the loop body, so each round ends by destroying the library and then
    // the environment, in reverse order of declaration. The second round takes the same
    // registration name again, so state left over from the first could show up here.
    auto env = Env::create();
    ASSERT_TRUE(env) << env.error();
    auto library = env->register_ep_library("stub", TARNEL_STUB_EP_PATH);
    ASSERT_TRUE(library) << library.error();
    // The stub is selected but claims no node, so the CPU provider does the work. Only success
    // matters here; the values are compared in the tests above.
    auto out = run_model(*env, c->model, c->data_sets[0].inputs, {.ep_name = "tarnel_stub"});
    ASSERT_TRUE(out) << out.error();
  }
}

}  // namespace
}  // namespace tarnel_host_harness
