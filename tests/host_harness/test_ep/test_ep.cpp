/*
 * Implements the ONNX Runtime plug-in interface for an execution provider that offers itself on
 * CPU devices and leaves its name and graph claims to `plugin_hooks()`. The host enters through
 * `CreateEpFactories`, which stores the API table in `g_api`, runs the optional load hook and
 * hands out the single static factory. From then on the host calls the factory's function pointers
 * to list devices and to create and release providers. That entry point must run first, because
 * error reporting and device listing go through `g_api`.
 */
#include "test_ep.h"

#include <atomic>
#include <type_traits>

namespace tarnel_test_ep {
namespace {

const ort::OrtApi* g_api = nullptr;
std::atomic<uint64_t> g_create_ep_calls{0};

// Needs `g_api` to be set, since the status object is allocated by the host's own table.
ort::OrtStatus* fail(const char* message) { return g_api->CreateStatus(ort::ORT_FAIL, message); }

const char* ep_get_name(const ort::OrtEp*) { return plugin_hooks().name; }

const char* factory_get_name(const ort::OrtEpFactory*) { return plugin_hooks().name; }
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
    // Devices of other kinds are passed over without an error, so a host without a CPU entry gets
    // zero devices and a success status.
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
  // The braces zero every callback that is not set below. The host owns the provider until it
  // passes it to `factory_release_ep`.
  auto* ep = new ort::OrtEp{};
  ep->ort_version_supported = ort::kRequestedApiVersion;
  ep->GetName = ep_get_name;
  ep->GetCapability = plugin_hooks().get_capability;
  *out = ep;
  // Counts successful creations and is not lowered on release. Relaxed order is enough because no
  // other data is published through the counter.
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

// Has static storage, so the pointer given to the host stays valid while the library is loaded.
// Building it only stores function addresses; the hooks are not consulted during static
// initialisation, where their own setup might not have run yet.
ort::OrtEpFactory g_factory = make_factory();

}  // namespace

const ort::OrtApi* host_api() { return g_api; }

uint64_t create_ep_count() { return g_create_ep_calls.load(std::memory_order_relaxed); }

}  // namespace tarnel_test_ep

namespace ort = zendra_ort_sys;

extern "C" {

__attribute__((visibility("default"))) ort::OrtStatus* CreateEpFactories(const char*, const ort::OrtApiBase* base,
                                                                         const ort::OrtLogger*,
                                                                         ort::OrtEpFactory** factories,
                                                                         size_t max_factories, size_t* num_factories) {
  using namespace tarnel_test_ep;
  g_api = base->GetApi(ort::kRequestedApiVersion);
  if (!g_api) return nullptr;
  // Tested after `g_api` is set, because `fail` needs the table.
  if (!factories || max_factories == 0 || !num_factories) return fail("CreateEpFactories: no room for the factory");
  if (plugin_hooks().on_load) plugin_hooks().on_load(g_api);
  factories[0] = &g_factory;
  *num_factories = 1;
  return nullptr;
}

// Nothing to free: the factory is a static object, so success is the whole answer.
__attribute__((visibility("default"))) ort::OrtStatus* ReleaseEpFactory(ort::OrtEpFactory*) { return nullptr; }

}  // extern "C"

// Our declarations of the plug-in records, checked from the plug-in side.
static_assert(std::is_same_v<decltype(&CreateEpFactories), ort::CreateEpFactoriesFn>);
static_assert(std::is_same_v<decltype(&ReleaseEpFactory), ort::ReleaseEpFactoryFn>);
