// The factory: the one object start-up hands to the host. Through it the host
// lists the devices the provider serves, creates and releases provider
// objects, and obtains an allocator; the CPU configuration declines data
// transfer and streams (its tensors live in host memory). A factory whose
// device support does not use the host's allocator hands out the device
// adapters instead: its own allocators (tracked until released), a
// data-transfer object and, when stream-aware, sync streams. A factory that
// uses the host's memory hands out allocators over one large-allocation cache
// it shares among them (the host's default allocator when that cache is
// switched off).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ep_api/provider.h"
#include "ep_plugin/cached_allocator.h"
#include "ep_plugin/device.h"
#include "ep_plugin/registry_entry.h"
#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::factory {

namespace ort = zendra_ort_sys;

// Makes a new provider for each CreateEp.
using ProviderMaker = std::function<std::unique_ptr<tarnel_ep_api::ExecutionProvider>()>;

struct ExportedFactory : ort::OrtEpFactory {
  std::string name;
  std::string vendor = "vorq";
  std::string version = "0.1.0";
  ProviderMaker maker;
  std::vector<KernelRegistryEntry> entries;  // filled by start-up right after construction
  device::DeviceSupport device_support;
  std::vector<ort::OrtCustomOpDomain*> custom_domains;
  // Allocator memory infos handed to the host's EP devices, which keep
  // pointing at them; released with the factory.
  std::mutex memory_infos_mu;
  std::vector<ort::OrtMemoryInfo*> memory_infos;
  // Device allocators handed out and not yet released, by address.
  std::mutex allocators_mu;
  std::map<const ort::OrtAllocator*, std::unique_ptr<device::DeviceAllocator>> tracked_allocators;
  // With the host-allocator flag: the cache behind every allocator handed
  // out (made by the first CreateAllocator), and those allocators until
  // released. Guarded by allocators_mu.
  std::shared_ptr<tarnel_memory_governor::LargeAllocCache> host_cache;
  std::map<const ort::OrtAllocator*, std::unique_ptr<device::CachedHostAllocator>> cached_allocators;
  // A provider the device adapters share instead of making their own; never
  // set by this library's start-up.
  device::SharedProviderRef shared_provider;

  ExportedFactory(std::string name, ProviderMaker maker);
  ExportedFactory(const ExportedFactory&) = delete;
  ExportedFactory& operator=(const ExportedFactory&) = delete;
  ~ExportedFactory();

  static ExportedFactory* from_table(ort::OrtEpFactory* t) { return static_cast<ExportedFactory*>(t); }
  static const ExportedFactory* from_table(const ort::OrtEpFactory* t) { return static_cast<const ExportedFactory*>(t); }
};

std::unique_ptr<ExportedFactory> build_factory(std::string name, ProviderMaker maker);

// ReleaseEpFactory's work: frees the factory and everything it owns; null is
// fine. Always answers success.
ort::OrtStatus* release_ep_factory(ort::OrtEpFactory* factory);

// The host's OrtApi at version 29 (pinning the library on the first success
// and storing the table for every callback), or the status to hand back
// (possibly null). Writes 0 to `count_out` on failure when it is not null.
std::expected<const ort::OrtApi*, ort::OrtStatus*> init_host_api(const ort::OrtApiBase* base, size_t* count_out);

// The callbacks of the table, by name.
const char* factory_get_name(const ort::OrtEpFactory* f);
const char* factory_get_vendor(const ort::OrtEpFactory* f);
uint32_t factory_get_vendor_id(const ort::OrtEpFactory* f);
const char* factory_get_version(const ort::OrtEpFactory* f);
ort::OrtStatus* factory_get_supported_devices(ort::OrtEpFactory* f, const ort::OrtHardwareDevice* const* devices,
                                              size_t num_devices, ort::OrtEpDevice** ep_devices, size_t max_ep_devices,
                                              size_t* num_ep_devices);
ort::OrtStatus* factory_create_ep(ort::OrtEpFactory* f, const ort::OrtHardwareDevice* const* devices,
                                  const ort::OrtKeyValuePairs* const* metadata, size_t num_devices,
                                  const ort::OrtSessionOptions* options, const ort::OrtLogger* logger, ort::OrtEp** out);
void factory_release_ep(ort::OrtEpFactory* f, ort::OrtEp* ep);
ort::OrtStatus* factory_validate_compiled_model(ort::OrtEpFactory* f, const ort::OrtHardwareDevice* const* devices,
                                                size_t num_devices, const char* info,
                                                ort::OrtCompiledModelCompatibility* out);
ort::OrtStatus* factory_create_allocator(ort::OrtEpFactory* f, const ort::OrtMemoryInfo* info,
                                         const ort::OrtKeyValuePairs* options, ort::OrtAllocator** out);
void factory_release_allocator(ort::OrtEpFactory* f, ort::OrtAllocator* allocator);
ort::OrtStatus* factory_create_data_transfer(ort::OrtEpFactory* f, ort::OrtDataTransferImpl** out);
bool factory_is_stream_aware(const ort::OrtEpFactory* f);
ort::OrtStatus* factory_create_sync_stream(ort::OrtEpFactory* f, const ort::OrtMemoryDevice* device,
                                           const ort::OrtKeyValuePairs* options, ort::OrtSyncStreamImpl** out);
ort::OrtStatus* factory_create_resource_importer(ort::OrtEpFactory* f, const ort::OrtEpDevice* device,
                                                 ort::OrtExternalResourceImporterImpl** out);
ort::OrtStatus* factory_get_num_custom_op_domains(ort::OrtEpFactory* f, size_t* out);
ort::OrtStatus* factory_get_custom_op_domains(ort::OrtEpFactory* f, ort::OrtCustomOpDomain** domains, size_t count);

}  // namespace tarnel_ep_plugin::factory
