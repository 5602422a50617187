// How the real host reports value infos to a plug-in's graph reader.
#include <gtest/gtest.h>

#include "plugin_host.h"
#include "support/built_paths.h"

namespace tarnel_e2e {
namespace {

TEST(HostReports, ValueInfoElementTypesAndShapesAsTheReaderSeesThem) {
  auto env = Env::create(zendra_ort_sys::ORT_LOGGING_LEVEL_ERROR, "tarnel-e2e");
  ASSERT_TRUE(env) << env.error();
  auto lib = env->register_ep_library("tarnel_probe", tarnel_test::built_path("TARNEL_TEST_PROBE_EP", TARNEL_PROBE_EP_PATH));
  ASSERT_TRUE(lib) << lib.error();
  auto probe = PluginLibrary::open(tarnel_test::built_path("TARNEL_TEST_PROBE_EP", TARNEL_PROBE_EP_PATH));
  ASSERT_TRUE(probe) << probe.error();
  auto report = probe->function<const char*()>("tarnel_probe_report");
  ASSERT_TRUE(report) << report.error();

  // Element types 24-26 are where the host's reports and ONNX numbering part.
  struct Case {
    std::string dtype;
    std::string shape;
    std::string want;
  } cases[] = {
      {"24", "[2, 3]", "x:Float8E8M0:[Static(2), Static(3)];"},
      {"25", "[4]", "x:Uint2:[Static(4)];"},
      {"26", "[4]", "x:Int2:[Static(4)];"},
      {"float16", "[1]", "x:Float16:[Static(1)];"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    auto model = build_model("shape", {{"dtype", c.dtype}, {"shape", c.shape}, {"opset", "25"}, {"ir_version", "12"}});
    ASSERT_TRUE(model) << model.error();
    auto so = SessionOptions::create(1);
    ASSERT_TRUE(so);
    // Keep the host from folding Shape of a static input away before the
    // provider is asked.
    ASSERT_TRUE(so->set_graph_optimization_level(zendra_ort_sys::ORT_DISABLE_ALL));
    auto devices = env->ep_devices_named("tarnel_probe");
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_TRUE(so->append_ep(*env, *devices));
    // The host has no Shape kernel for some of these types, so the session
    // may fail; the probe has read the graph before that.
    (void)Session::create(*env, model->model, *so);
    EXPECT_EQ(std::string((*report)()), c.want);
  }
}

}  // namespace
}  // namespace tarnel_e2e
