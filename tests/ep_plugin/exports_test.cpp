// The plug-in library as the host loads it: only its exports, called with the
// fake host's API base.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fake_host.h"
#include "support/built_paths.h"

namespace tarnel_ep_plugin::testing {
namespace {

class PluginExports : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(tarnel_test::built_path("TARNEL_TEST_PLUGIN", TARNEL_PLUGIN_PATH), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    create = reinterpret_cast<ort::CreateEpFactoriesFn>(dlsym(handle_, "CreateEpFactories"));
    release = reinterpret_cast<ort::ReleaseEpFactoryFn>(dlsym(handle_, "ReleaseEpFactory"));
    ASSERT_TRUE(create && release);
  }
  void TearDown() override { dlclose(handle_); }

  template <class Fn>
  Fn* fn(const char* name) {
    return reinterpret_cast<Fn*>(dlsym(handle_, name));
  }

  void* handle_ = nullptr;
  ort::CreateEpFactoriesFn create = nullptr;
  ort::ReleaseEpFactoryFn release = nullptr;
};

TEST_F(PluginExports, OneFactoryInTheFirstSlot) {
  FakeHost host;
  std::vector<ort::OrtEpFactory*> slots(4, reinterpret_cast<ort::OrtEpFactory*>(0x1));
  size_t n = 7;
  EXPECT_EQ(take(create("tarnel", &host.base, nullptr, slots.data(), 4, &n)).message, "");
  ASSERT_EQ(n, 1u);
  ASSERT_NE(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(slots[3], nullptr);
  EXPECT_STREQ(slots[0]->GetName(slots[0]), "cpu_ep");
  EXPECT_NE(slots[0]->CreateDataTransfer, nullptr);  // the host calls it at registration

  // The provider object it makes carries the host kernel registry.
  ort::OrtEp* ep = nullptr;
  EXPECT_EQ(take(slots[0]->CreateEp(slots[0], nullptr, nullptr, 0, nullptr, nullptr, &ep)).message, "");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(host.live_registries, 1);
  EXPECT_FALSE(host.kernel_defs.empty());
  slots[0]->ReleaseEp(slots[0], ep);
  EXPECT_EQ(host.live_registries, 0);
  EXPECT_EQ(take(release(slots[0])).message, "");
}

TEST_F(PluginExports, StartUpRefusals) {
  FakeHost host;
  std::vector<ort::OrtEpFactory*> slots(2, reinterpret_cast<ort::OrtEpFactory*>(0x1));
  size_t n = 7;

  host.max_api_version = 28;
  StatusText old_host = take(create("tarnel", &host.base, nullptr, slots.data(), 2, &n));
  EXPECT_EQ(old_host.code, ort::ORT_FAIL);
  EXPECT_EQ(old_host.message,
            "EP plugin requires ORT API version 28 but host does not support it. Plugin will not load (fail-closed).");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(slots[0], reinterpret_cast<ort::OrtEpFactory*>(0x1));
  host.max_api_version = 30;

  ort::OrtApiBase no_query{};
  n = 7;
  EXPECT_EQ(create("tarnel", &no_query, nullptr, slots.data(), 2, &n), nullptr);
  EXPECT_EQ(n, 0u);
  n = 7;
  EXPECT_EQ(create("tarnel", nullptr, nullptr, slots.data(), 2, &n), nullptr);
  EXPECT_EQ(n, 0u);

  n = 7;
  EXPECT_EQ(take(create("tarnel", &host.base, nullptr, slots.data(), 0, &n)).message,
            "CreateEpFactories: out_factories is null or max_factories is 0");
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(slots[0], reinterpret_cast<ort::OrtEpFactory*>(0x1));
}

TEST_F(PluginExports, TelemetryFunctions) {
  using Counter = uint64_t();
  using Reset = void();
  const char* once = fn<const char*()>("vorq_ep_build_features")();
  EXPECT_STREQ(once, "");
  EXPECT_EQ(fn<const char*()>("vorq_ep_build_features")(), once);
  EXPECT_EQ(fn<uint64_t(size_t)>("vorq_ep_einsum_route_count")(9), 0u);
  fn<Reset>("vorq_ep_reset_einsum_route_telemetry")();
  EXPECT_EQ(fn<uint64_t(size_t)>("vorq_ep_einsum_route_count")(0), 0u);
  for (const char* name : {"compiled_node_count", "constant_weight_inputs", "get_capability_call_count",
                           "executed_node_count", "workspace_placement_queries"}) {
    SCOPED_TRACE(name);
    auto* reset = fn<Reset>((std::string("vorq_ep_reset_") + name).c_str());
    auto* read = fn<Counter>((std::string("vorq_ep_") + name).c_str());
    ASSERT_TRUE(reset && read);
    reset();
    EXPECT_EQ(read(), 0u);
  }
  // GetCapability counts even a call with null arguments.
  FakeHost host;
  std::vector<ort::OrtEpFactory*> slots(1);
  size_t n = 0;
  ASSERT_EQ(take(create("tarnel", &host.base, nullptr, slots.data(), 1, &n)).message, "");
  ort::OrtEp* ep = nullptr;
  ASSERT_EQ(take(slots[0]->CreateEp(slots[0], nullptr, nullptr, 0, nullptr, nullptr, &ep)).message, "");
  EXPECT_EQ(take(ep->GetCapability(ep, nullptr, nullptr)).message, "GetCapability: null argument");
  EXPECT_EQ(fn<Counter>("vorq_ep_get_capability_call_count")(), 1u);
  slots[0]->ReleaseEp(slots[0], ep);
  take(release(slots[0]));
}

TEST_F(PluginExports, NothingElseIsExported) {
  for (const char* hidden : {"_ZN17tarnel_ep_plugin6status12HOST_ORT_APIE", "build_factory", "pin_once"})
    EXPECT_EQ(dlsym(handle_, hidden), nullptr) << hidden;
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
