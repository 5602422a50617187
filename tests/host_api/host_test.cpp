#include <gtest/gtest.h>

#include "host_harness/host.h"
#include "host_harness/models.h"

namespace tarnel_host_harness {
namespace {

TEST(Host, Smoke) {
  auto host = Host::get();
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ((*host)->version(), "1.30.0");
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  auto devs = env->ep_devices();
  ASSERT_TRUE(devs) << devs.error();
  for (auto& d : *devs) std::printf("%s %s %d\n", d.ep_name.c_str(), d.ep_vendor.c_str(), d.hardware_type);
  auto c = build_model("add");
  ASSERT_TRUE(c) << c.error();
  auto out = run_model(*env, c->model, c->data_sets[0].inputs);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs), "");
}

}  // namespace
}  // namespace tarnel_host_harness
