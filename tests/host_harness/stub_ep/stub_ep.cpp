// A plug-in library that serves the host's CPU devices and claims no node. It
// lets the harness's registration, device listing and provider selection be
// tested against the real host without the project's provider, and checks our
// declarations of the plug-in records from the plug-in side.
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "host_api/ort_api.h"

namespace {

namespace ort = zendra_ort_sys;

constexpr const char* kName = "tarnel_stub";

const ort::OrtApi* g_api = nullptr;
std::atomic<uint64_t> g_create_ep_calls{0};
std::atomic<uint64_t> g_get_capability_calls{0};

ort::OrtStatus* fail(const char* message) { return g_api->CreateStatus(ort::ORT_FAIL, message); }

const char* ep_get_name(const ort::OrtEp*) { return kName; }

ort::OrtStatus* ep_get_capability(ort::OrtEp*, const ort::OrtGraph*, ort::OrtEpGraphSupportInfo*) {
  g_get_capability_calls.fetch_add(1, std::memory_order_relaxed);
  return nullptr;  // claims nothing
}

const char* factory_get_name(const ort::OrtEpFactory*) { return kName; }
const char* factory_get_vendor(const ort::OrtEpFactory*) { return "tarnel-tests"; }
uint32_t factory_get_vendor_id(const ort::OrtEpFactory*) { return 0; }
const char* factory_get_version(const ort::OrtEpFactory*) { return "0.0.1"; }

ort::OrtStatus* factory_get_supported_devices(ort::OrtEpFactory* self,
                                              const ort::OrtHardwareDevice* const* devices,
                                              size_t num_devices, ort::OrtEpDevice** ep_devices,
                                              size_t max_ep_devices, size_t* num_ep_devices) {
  *num_ep_devices = 0;
  const ort::OrtEpApi* ep_api = g_api->GetEpApi();
  for (size_t i = 0; i < num_devices && *num_ep_devices < max_ep_devices; ++i) {
    if (g_api->HardwareDevice_Type(devices[i]) != ort::OrtHardwareDeviceType_CPU) continue;
    ort::OrtEpDevice* d = nullptr;
    if (ort::OrtStatus* s = ep_api->CreateEpDevice(self, devices[i], nullptr, nullptr, &d)) return s;
    ep_devices[(*num_ep_devices)++] = d;
  }
  return nullptr;
}

ort::OrtStatus* factory_create_ep(ort::OrtEpFactory*, const ort::OrtHardwareDevice* const*,
                                  const ort::OrtKeyValuePairs* const*, size_t, const ort::OrtSessionOptions*,
                                  const ort::OrtLogger*, ort::OrtEp** out) {
  if (!out) return fail("CreateEp: null output");
  auto* ep = new ort::OrtEp{};
  ep->ort_version_supported = ort::kRequestedApiVersion;
  ep->GetName = ep_get_name;
  ep->GetCapability = ep_get_capability;
  *out = ep;
  g_create_ep_calls.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

void factory_release_ep(ort::OrtEpFactory*, ort::OrtEp* ep) { delete ep; }

ort::OrtStatus* factory_create_data_transfer(ort::OrtEpFactory*, ort::OrtDataTransferImpl** out) {
  if (out) *out = nullptr;  // host memory only: nothing to transfer
  return nullptr;
}

bool factory_is_stream_aware(const ort::OrtEpFactory*) { return false; }

ort::OrtEpFactory make_factory() {
  ort::OrtEpFactory f{};
  f.ort_version_supported = ort::kRequestedApiVersion;
  f.GetName = factory_get_name;
  f.GetVendor = factory_get_vendor;
  f.GetSupportedDevices = factory_get_supported_devices;
  f.CreateEp = factory_create_ep;
  f.ReleaseEp = factory_release_ep;
  f.GetVendorId = factory_get_vendor_id;
  f.GetVersion = factory_get_version;
  f.CreateDataTransfer = factory_create_data_transfer;
  f.IsStreamAware = factory_is_stream_aware;
  return f;
}

ort::OrtEpFactory g_factory = make_factory();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) zendra_ort_sys::OrtStatus* CreateEpFactories(
    const char*, const zendra_ort_sys::OrtApiBase* base, const zendra_ort_sys::OrtLogger*,
    zendra_ort_sys::OrtEpFactory** factories, size_t max_factories, size_t* num_factories) {
  g_api = base->GetApi(zendra_ort_sys::kRequestedApiVersion);
  if (!g_api) return nullptr;
  if (!factories || max_factories == 0 || !num_factories)
    return fail("CreateEpFactories: no room for the factory");
  factories[0] = &g_factory;
  *num_factories = 1;
  return nullptr;
}

__attribute__((visibility("default"))) zendra_ort_sys::OrtStatus* ReleaseEpFactory(
    zendra_ort_sys::OrtEpFactory*) {
  return nullptr;
}

__attribute__((visibility("default"))) uint64_t tarnel_stub_create_ep_count() {
  return g_create_ep_calls.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) uint64_t tarnel_stub_get_capability_count() {
  return g_get_capability_calls.load(std::memory_order_relaxed);
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&CreateEpFactories), zendra_ort_sys::CreateEpFactoriesFn>);
static_assert(std::is_same_v<decltype(&ReleaseEpFactory), zendra_ort_sys::ReleaseEpFactoryFn>);
