// The factory's callbacks over the fake host.
#include "ep_plugin/factory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ep_plugin/ep.h"
#include "fake_host.h"
#include "support/env_guard.h"
#include "test_provider.h"

namespace tarnel_ep_plugin::testing {
namespace {

using factory::ExportedFactory;

std::unique_ptr<ExportedFactory> make_factory(std::shared_ptr<ProviderLog> log = std::make_shared<ProviderLog>(),
                                              std::optional<std::string> init_error = std::nullopt) {
  return factory::build_factory("cpu_ep", [log, init_error] {
    auto p = std::make_unique<TestProvider>(log);
    p->init_error = init_error;
    return p;
  });
}

TEST(Factory, NamesAndVersions) {
  FakeHost host;
  auto f = make_factory();
  EXPECT_EQ(f->ort_version_supported, 29u);
  EXPECT_STREQ(f->GetName(f.get()), "cpu_ep");
  EXPECT_STREQ(f->GetVendor(f.get()), "vorq");
  EXPECT_STREQ(f->GetVersion(f.get()), "0.1.0");
  EXPECT_EQ(f->GetVendorId(f.get()), 0u);
  EXPECT_STREQ(factory::factory_get_name(nullptr), "unknown");
  EXPECT_STREQ(factory::factory_get_vendor(nullptr), "unknown");
  EXPECT_STREQ(factory::factory_get_version(nullptr), "0.0.0");
  EXPECT_FALSE(f->IsStreamAware(f.get()));
  EXPECT_EQ(f->SelectBestModelCandidate, nullptr);
}

TEST(Factory, SupportedDevicesAreTheHostsCpus) {
  FakeHost host;
  auto f = make_factory();
  FakeHardwareDevice cpu{0, 0x1022}, gpu{1, 0x10de}, cpu2{0, 0};
  std::vector<ort::OrtEpDevice*> out(4, nullptr);
  size_t n = 99;

  const ort::OrtHardwareDevice* mixed[] = {gpu.handle(), nullptr, cpu.handle()};
  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), mixed, 3, out.data(), 4, &n)).message, "");
  EXPECT_EQ(n, 1u);
  EXPECT_NE(out[0], nullptr);
  EXPECT_EQ(host.live_key_values, 0);

  const ort::OrtHardwareDevice* two_cpus[] = {cpu.handle(), cpu2.handle()};
  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), two_cpus, 2, out.data(), 1, &n)).message, "");
  EXPECT_EQ(n, 1u);

  const int created = host.ep_devices_created;
  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), two_cpus, 0, out.data(), 4, &n)).message, "");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(host.ep_devices_created, created);

  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), two_cpus, 2, out.data(), 4, nullptr)).message,
            "GetSupportedDevices: out_num is null");
  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), two_cpus, 2, out.data(), 0, &n)).message,
            "GetSupportedDevices: invalid arguments");
  host.failing = {"CreateMemoryInfo_V2"};
  EXPECT_EQ(take(f->GetSupportedDevices(f.get(), two_cpus, 2, out.data(), 4, &n)).message,
            "CreateMemoryInfo_V2 failed in fake");
  EXPECT_EQ(n, 0u);
  host.failing.clear();

  // The memory infos the devices point at go with the factory.
  EXPECT_GT(host.live_memory_infos, 0);
  f.reset();
  EXPECT_EQ(host.live_memory_infos, 0);
}

TEST(Factory, CreateAndReleaseProviderObjects) {
  FakeHost host;
  auto log = std::make_shared<ProviderLog>();
  auto f = make_factory(log);
  KernelRegistryEntry add;
  add.op_type = "Add";
  add.supported_types = {tarnel_ir::DataType::Float32};
  add.since_version = 7;
  f->entries = {add};

  ort::OrtEp* ep = nullptr;
  EXPECT_EQ(take(f->CreateEp(f.get(), nullptr, nullptr, 0, nullptr, nullptr, &ep)).message, "");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(log->initialized, 1);
  EXPECT_STREQ(ep->GetName(ep), "test_ep");
  EXPECT_TRUE(ep::ExportedEp::from_table(ep)->host_resident);
  EXPECT_EQ(host.live_registries, 1);
  f->ReleaseEp(f.get(), ep);
  EXPECT_EQ(log->shut_down, 1);
  EXPECT_EQ(host.live_registries, 0);

  f->entries[0].since_version = 0;
  EXPECT_EQ(take(f->CreateEp(f.get(), nullptr, nullptr, 0, nullptr, nullptr, &ep)).message,
            "CreateEp: kernel registry build had 1 failure(s): /Add: invalid version range since=0 end=2147483647");
  EXPECT_EQ(host.live_registries, 0);
  EXPECT_EQ(take(f->CreateEp(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &ep)).message, "CreateEp: invalid arguments");

  auto refusing = make_factory(log, "not today");
  EXPECT_EQ(take(refusing->CreateEp(refusing.get(), nullptr, nullptr, 0, nullptr, nullptr, &ep)).message,
            "CreateEp: EP initialization failed: not today");
  f->ReleaseEp(f.get(), nullptr);
}

// A factory holding a shared provider wraps it in every provider object: the
// maker does not run, the object bears the factory's name, its calls reach the
// shared provider, and releasing the object leaves that provider running.
TEST(Factory, ASharedProviderIsWrappedNotMade) {
  FakeHost host;
  auto log = std::make_shared<ProviderLog>();
  int made = 0;
  auto f = factory::build_factory("cpu_ep", [&made] {
    ++made;
    return std::make_unique<TestProvider>();
  });
  auto shared = std::make_shared<device::SharedProvider>();
  auto provider = std::make_unique<TestProvider>(log);
  provider->with("Relu");
  shared->provider = std::move(provider);
  f->shared_provider = shared;
  f->entries = test_registrations();

  ort::OrtEp* ep = nullptr;
  ASSERT_EQ(take(f->CreateEp(f.get(), nullptr, nullptr, 0, nullptr, host.logger(), &ep)).message, "");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(log->initialized, 0);
  EXPECT_STREQ(ep->GetName(ep), "cpu_ep");
  EXPECT_TRUE(ep::ExportedEp::from_table(ep)->host_resident);
  EXPECT_EQ(ep::ExportedEp::from_table(ep)->provider.owned_provider(), nullptr);

  FakeGraphBuilder b;
  b.input("x");
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  int support = 0;
  EXPECT_EQ(take(ep->GetCapability(ep, b.handle(), reinterpret_cast<ort::OrtEpGraphSupportInfo*>(&support))).message,
            "");
  EXPECT_EQ(host.fused.size(), 1u);

  f->ReleaseEp(f.get(), ep);
  EXPECT_EQ(log->shut_down, 0);
  EXPECT_EQ(shared.use_count(), 2);  // the factory's and ours: the object let go of its own
}

TEST(Factory, AnObjectFromAHandleTakesTheGivenName) {
  FakeHost host;
  auto owned = ep::ExportedEp::from_handle(ep::EpHandle::owned(std::make_unique<TestProvider>()),
                                           std::string("a\0b", 3), {}, {});
  EXPECT_STREQ(owned->GetName(owned.get()), "vorq_ep");
  EXPECT_FALSE(owned->host_resident);
  EXPECT_NE(owned->provider.owned_provider(), nullptr);
  auto wrapped = ep::ExportedEp::from_handle(ep::EpHandle::shared(std::make_shared<device::SharedProvider>()),
                                             "cpu_ep", {}, {});
  EXPECT_STREQ(wrapped->GetName(wrapped.get()), "cpu_ep");
  // A shared provider that is gone is a fault, caught at the callback.
  FakeGraphBuilder b;
  b.input("x");
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  int support = 0;
  EXPECT_EQ(take(wrapped->GetCapability(wrapped.get(), b.handle(),
                                        reinterpret_cast<ort::OrtEpGraphSupportInfo*>(&support)))
                .message,
            "GetCapability: internal panic: the shared provider is gone");
}

// The host's allocations for our device come from one large-allocation cache:
// a block freed by one allocator serves the next request of its size, from
// any allocator of the factory, at the host's alignment; with the cache
// switched off the host keeps its own default allocator.
TEST(Factory, AllocatorsServeFromTheLargeAllocationCache) {
  FakeHost host;
  tarnel_test::EnvGuard env;
  env.set("ZENDRA_HOST_ALLOC_CACHE_FLOOR_BYTES", "4096");
  env.set("ZENDRA_HOST_ALLOC_CACHE_BYTES", "1048576");
  auto f = make_factory();
  ort::OrtAllocator* host_default = nullptr;
  take(host.api.GetAllocatorWithDefaultOptions(&host_default));
  const auto* info = reinterpret_cast<const ort::OrtMemoryInfo*>(0x40);
  ort::OrtAllocator *a = nullptr, *b = nullptr;
  ASSERT_EQ(take(f->CreateAllocator(f.get(), info, nullptr, &a)).message, "");
  ASSERT_EQ(take(f->CreateAllocator(f.get(), info, nullptr, &b)).message, "");
  ASSERT_NE(a, host_default);
  EXPECT_EQ(a->Info(a), info);

  void* big = a->Alloc(a, 100000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 64, 0u);
  std::memset(big, 0x5A, 100000);
  a->Free(a, big);
  EXPECT_EQ(b->Alloc(b, 100000), big) << "a freed large block is handed out again";
  void* other = b->Alloc(b, 100001);
  EXPECT_NE(other, big);
  b->Free(b, other);
  b->Free(b, big);
  // Below the floor and above the budget the blocks go to the system.
  void* small = a->Alloc(a, 16);
  ASSERT_NE(small, nullptr);
  a->Free(a, small);
  void* huge = a->Alloc(a, 2 << 20);
  ASSERT_NE(huge, nullptr);
  a->Free(a, huge);
  a->Free(a, nullptr);
  EXPECT_EQ(a->Alloc(a, SIZE_MAX), nullptr);
  f->ReleaseAllocator(f.get(), a);
  f->ReleaseAllocator(f.get(), b);
  f->ReleaseAllocator(f.get(), host_default);

  env.set("ZENDRA_HOST_ALLOC_CACHE_BYTES", "0");
  auto off = make_factory();
  ort::OrtAllocator* alloc = nullptr;
  EXPECT_EQ(take(off->CreateAllocator(off.get(), info, nullptr, &alloc)).message, "");
  EXPECT_EQ(alloc, host_default);
  off->ReleaseAllocator(off.get(), alloc);

  // An allocator the host never released goes with its factory.
  ASSERT_EQ(take(f->CreateAllocator(f.get(), info, nullptr, &a)).message, "");
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(Factory, AllocatorsTransfersStreamsAndDomains) {
  FakeHost host;
  auto f = make_factory();
  EXPECT_EQ(take(f->CreateAllocator(f.get(), nullptr, nullptr, nullptr)).message,
            "CreateAllocator: allocator output pointer is null");

  ort::OrtDataTransferImpl* transfer = reinterpret_cast<ort::OrtDataTransferImpl*>(0x1);
  EXPECT_EQ(take(f->CreateDataTransfer(f.get(), &transfer)).message, "");
  EXPECT_EQ(transfer, nullptr);

  ort::OrtSyncStreamImpl* stream = reinterpret_cast<ort::OrtSyncStreamImpl*>(0x1);
  EXPECT_EQ(take(f->CreateSyncStreamForDevice(f.get(), nullptr, nullptr, &stream)).message,
            "CreateSyncStream: EP is not stream-aware; cannot create sync stream");
  EXPECT_EQ(stream, nullptr);

  size_t domains = 9;
  EXPECT_EQ(take(f->GetNumCustomOpDomains(f.get(), &domains)).message, "");
  EXPECT_EQ(domains, 0u);
  EXPECT_EQ(take(f->GetCustomOpDomains(f.get(), nullptr, 0)).message, "");
  ort::OrtCustomOpDomain* one[1] = {};
  EXPECT_EQ(take(f->GetCustomOpDomains(f.get(), one, 1)).message, "GetCustomOpDomains: domain count mismatch");

  ort::OrtCompiledModelCompatibility compat = ort::OrtCompiledModelCompatibility_EP_UNSUPPORTED;
  EXPECT_EQ(take(f->ValidateCompiledModelCompatibilityInfo(f.get(), nullptr, 0, "", &compat)).message, "");
  EXPECT_EQ(compat, ort::OrtCompiledModelCompatibility_EP_NOT_APPLICABLE);
  EXPECT_EQ(host.live_statuses, 0);
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
