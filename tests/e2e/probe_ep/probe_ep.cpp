// A plug-in for the end-to-end tests only: it claims nothing, but reads every
// graph the host offers it with the binding's graph reader and keeps what it
// read of the graph inputs, so a test can see how the real host reports
// element types and shapes of value infos.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ep_plugin/graph_reader.h"
#include "ep_plugin/status.h"
#include "host_api/ort_api.h"
#include "ir/shape.h"
#include "ir/text.h"

namespace {

namespace ort = zendra_ort_sys;

constexpr const char* kName = "tarnel_probe";

std::mutex g_mu;
std::string g_report;  // "name:Type:[shape];..." of the last graph read, or the reader's error

ort::OrtStatus* ep_get_capability(ort::OrtEp*, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo*) {
  auto read = tarnel_ep_plugin::graph_reader::OutboundGraphReader::from_ort_graph(graph);
  std::string report;
  if (!read) {
    report = "error: " + read.error();
  } else {
    for (auto id : read->graph.inputs) {
      const auto& v = read->graph.value(id);
      report += tarnel_ir::cat(v.name.value_or(""), ":", v.dtype, ":", tarnel_ir::shape_text(v.shape), ";");
    }
  }
  std::lock_guard lock(g_mu);
  g_report = std::move(report);
  return nullptr;
}

const char* ep_get_name(const ort::OrtEp*) { return kName; }
const char* factory_get_name(const ort::OrtEpFactory*) { return kName; }
const char* factory_get_vendor(const ort::OrtEpFactory*) { return "tarnel-tests"; }
uint32_t factory_get_vendor_id(const ort::OrtEpFactory*) { return 0; }
const char* factory_get_version(const ort::OrtEpFactory*) { return "0.0.1"; }

ort::OrtStatus* factory_get_supported_devices(ort::OrtEpFactory* self, const ort::OrtHardwareDevice* const* devices,
                                              size_t num_devices, ort::OrtEpDevice** ep_devices,
                                              size_t max_ep_devices, size_t* num_ep_devices) {
  const ort::OrtApi* api = tarnel_ep_plugin::status::host_api();
  *num_ep_devices = 0;
  for (size_t i = 0; i < num_devices && *num_ep_devices < max_ep_devices; ++i) {
    if (api->HardwareDevice_Type(devices[i]) != ort::OrtHardwareDeviceType_CPU) continue;
    ort::OrtEpDevice* d = nullptr;
    if (ort::OrtStatus* s = api->GetEpApi()->CreateEpDevice(self, devices[i], nullptr, nullptr, &d)) return s;
    ep_devices[(*num_ep_devices)++] = d;
  }
  return nullptr;
}

ort::OrtStatus* factory_create_ep(ort::OrtEpFactory*, const ort::OrtHardwareDevice* const*,
                                  const ort::OrtKeyValuePairs* const*, size_t, const ort::OrtSessionOptions*,
                                  const ort::OrtLogger*, ort::OrtEp** out) {
  auto* ep = new ort::OrtEp{};
  ep->ort_version_supported = ort::kRequestedApiVersion;
  ep->GetName = ep_get_name;
  ep->GetCapability = ep_get_capability;
  *out = ep;
  return nullptr;
}

void factory_release_ep(ort::OrtEpFactory*, ort::OrtEp* ep) { delete ep; }

ort::OrtStatus* factory_create_data_transfer(ort::OrtEpFactory*, ort::OrtDataTransferImpl** out) {
  if (out) *out = nullptr;
  return nullptr;
}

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
  return f;
}

ort::OrtEpFactory g_factory = make_factory();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ort::OrtStatus* CreateEpFactories(const char*, const ort::OrtApiBase* base,
                                                                         const ort::OrtLogger*,
                                                                         ort::OrtEpFactory** factories,
                                                                         size_t max_factories, size_t* num_factories) {
  const ort::OrtApi* api = base->GetApi(ort::kRequestedApiVersion);
  if (!api || !factories || max_factories == 0 || !num_factories) return nullptr;
  tarnel_ep_plugin::status::set_host_api(api);
  factories[0] = &g_factory;
  *num_factories = 1;
  return nullptr;
}

__attribute__((visibility("default"))) ort::OrtStatus* ReleaseEpFactory(ort::OrtEpFactory*) { return nullptr; }

// The report of the last graph read; the pointer stays valid until the next read.
__attribute__((visibility("default"))) const char* tarnel_probe_report() {
  std::lock_guard lock(g_mu);
  static thread_local std::string copy;
  copy = g_report;
  return copy.c_str();
}

}  // extern "C"
