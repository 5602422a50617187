/*
 * Implements the callback table through which ONNX Runtime drives an execution provider factory:
 * it reports matching devices, then makes and releases the providers, allocators, data transfers
 * and sync streams for them. The constructor fills the table, and each callback that needs state
 * converts the table pointer back to the factory object. init_host_api has to succeed first,
 * because device discovery, the cached allocators and the destructor work through the host API it
 * stores. Providers come either from one shared instance or from a maker that is called anew for
 * each object. Teardown drops the allocators before the shared provider, so that their references
 * no longer count.
 */
#include "ep_plugin/factory.h"

#include <algorithm>
#include <cstdio>

#include "ep_plugin/ep.h"
#include "ep_plugin/host_pool.h"
#include "ep_plugin/pin.h"
#include "ep_plugin/status.h"
#include "ep_plugin/transfer.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::factory {

using tarnel_ir::cat;

namespace {

ort::OrtStatus* fail(std::string_view text) { return status::fail_status(text); }

// Device-incompatibility details: nothing to report for a CPU device.
ort::OrtStatus* no_incompatibility(ort::OrtEpFactory*, const ort::OrtHardwareDevice*,
                                   ort::OrtDeviceEpIncompatibilityDetails*) {
  // A null status is how a callback tells ONNX Runtime that it succeeded.
  return nullptr;
}

// The provider a new adapter holds: the factory's shared one, else one for the
// adapter alone, initialised with empty options; the text of the failure that
// ends `callback` otherwise.
PluginResult<device::EpRef> adapter_provider(const ExportedFactory& self, std::string_view callback) {
  // The shared provider is handed on without another initialize, since it is already running; only
  // a provider fresh from the maker is started below.
  if (self.shared_provider) return device::EpRef::shared(self.shared_provider);
  std::unique_ptr<tarnel_ep_api::ExecutionProvider> provider = self.maker();
  if (provider) {
    if (auto r = provider->initialize({}); !r)
      return failure(cat(callback, ": EP initialization failed"), r.error());
  }
  return device::EpRef::owned(std::move(provider));
}

// The shared provider's teardown when the factory goes: shut down when the
// factory holds the last reference, otherwise left to the last holder.
void release_shared_provider(device::SharedProviderRef shared) {
  if (!shared) return;
  // The caller moved its reference into this parameter, so the count includes exactly one for the
  // factory itself. With two sync streams still holding the provider the count is 3, and the
  // message below reports 3 - 1 = 2 other holders.
  const long strong = shared.use_count();
  if (strong == 1) {
    std::lock_guard lock(shared->mu);
    if (shared->provider) {
      if (auto r = shared->provider->shutdown(); !r) {
        const std::string line =
            cat("vorq ep plugin: shared EP shutdown() failed during ReleaseEpFactory: ", r.error().message(), "\n");
        // The callback that leads here returns success regardless, so standard error is the only
        // place where a failed shutdown shows.
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    // The lock guard is a local and ends before the parameter does, so the mutex is unlocked by
    // the time the last reference goes and destroys the object that contains it.
    return;
  }
  // Shared references are never weak here, so only other strong holders can
  // stand in the way.
  const std::string line = cat(
      "vorq ep plugin: ReleaseEpFactory called while ", strong - 1,
      " other strong reference(s) to the shared EP are still alive (allocator / sync stream / data transfer / OrtEp). "
      "ORT should release those before releasing the factory. Skipping explicit shutdown() and falling back to the "
      "Drop-only invariant: the EP is released when the last strong reference goes away. (strong_count=",
      strong, ", weak_count=0)\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ort::OrtStatus* init_graphics_interop(ort::OrtEpFactory*, const ort::OrtEpDevice*, const ort::OrtGraphicsInteropConfig*) {
  return nullptr;
}
ort::OrtStatus* deinit_graphics_interop(ort::OrtEpFactory*, const ort::OrtEpDevice*) { return nullptr; }

}  // namespace

// The base table is value-initialised, so an entry that is not assigned below stays null instead
// of holding garbage. Device support starts as the CPU description; a factory for another device
// must have it replaced before the host makes its first call, because the callbacks read it each
// time.
ExportedFactory::ExportedFactory(std::string n, ProviderMaker m)
    : ort::OrtEpFactory{}, name(std::move(n)), maker(std::move(m)), device_support(device::DeviceSupport::cpu()) {
  // The host reads this number to learn which table entries exist, so it has to match the API
  // version whose table layout this code was built against.
  ort_version_supported = ort::kRequestedApiVersion;
  GetName = factory_get_name;
  GetVendor = factory_get_vendor;
  GetSupportedDevices = factory_get_supported_devices;
  CreateEp = factory_create_ep;
  ReleaseEp = factory_release_ep;
  GetVendorId = factory_get_vendor_id;
  GetVersion = factory_get_version;
  ValidateCompiledModelCompatibilityInfo = factory_validate_compiled_model;
  CreateAllocator = factory_create_allocator;
  ReleaseAllocator = factory_release_allocator;
  CreateDataTransfer = factory_create_data_transfer;
  IsStreamAware = factory_is_stream_aware;
  CreateSyncStreamForDevice = factory_create_sync_stream;
  GetHardwareDeviceIncompatibilityDetails = no_incompatibility;
  CreateExternalResourceImporterForDevice = factory_create_resource_importer;
  GetNumCustomOpDomains = factory_get_num_custom_op_domains;
  GetCustomOpDomains = factory_get_custom_op_domains;
  InitGraphicsInterop = init_graphics_interop;
  DeinitGraphicsInterop = deinit_graphics_interop;
}

// Frees the custom op domains and the memory infos that factory_get_supported_devices recorded.
// Both belong to the host API, so without one there is no function to release them with and the
// destructor leaves at once.
ExportedFactory::~ExportedFactory() {
  const ort::OrtApi* api = status::host_api();
  if (!api) return;
  for (auto it = custom_domains.rbegin(); it != custom_domains.rend(); ++it)
    if (api->ReleaseCustomOpDomain) api->ReleaseCustomOpDomain(*it);
  for (ort::OrtMemoryInfo* m : memory_infos)
    if (api->ReleaseMemoryInfo) api->ReleaseMemoryInfo(m);
}

std::unique_ptr<ExportedFactory> build_factory(std::string name, ProviderMaker maker) {
  return std::make_unique<ExportedFactory>(std::move(name), std::move(maker));
}

// Takes ownership back from the host. The order matters: allocators first, then the shared
// provider, and last, when self goes out of scope, the factory with its domains and memory infos.
ort::OrtStatus* release_ep_factory(ort::OrtEpFactory* f) {
  if (!f) return nullptr;
  std::unique_ptr<ExportedFactory> self(ExportedFactory::from_table(f));
  // Allocators the host did not release give back what they still track.
  std::map<const ort::OrtAllocator*, std::unique_ptr<device::DeviceAllocator>> allocators;
  std::map<const ort::OrtAllocator*, std::unique_ptr<device::CachedHostAllocator>> cached;
  {
    // Only the swap happens under the lock. The allocators are destroyed after it is released, so
    // their destructors never run with allocators_mu held.
    std::lock_guard lock(self->allocators_mu);
    allocators.swap(self->tracked_allocators);
    cached.swap(self->cached_allocators);
  }
  // A device allocator built on the shared provider holds a reference to it. If one were still
  // alive at the next step, the count would be at least 2 and the explicit shutdown would be
  // skipped.
  allocators.clear();
  cached.clear();
  // The move empties the factory's own pointer. A copy would leave two references, and
  // release_shared_provider would never see a count of 1.
  release_shared_provider(std::move(self->shared_provider));
  return nullptr;
}

// Returns the host API at the requested version, or a refusal. The error side may hold a null
// status, when the host offers nothing to build one with, so callers must test the expected itself
// and not the status pointer.
std::expected<const ort::OrtApi*, ort::OrtStatus*> init_host_api(const ort::OrtApiBase* base, size_t* count_out) {
  auto refuse = [&](ort::OrtStatus* st) {
    // A refusal also reports zero factories, so the host does not read entries that were never
    // written.
    if (count_out) *count_out = 0;
    return std::unexpected(st);
  };
  if (!base || !base->GetApi) return refuse(nullptr);
  if (const ort::OrtApi* api = base->GetApi(ort::kRequestedApiVersion)) {
    pin::pin();
    status::set_host_api(api);
    return api;
  }
  // A host too old for the requested version still offers version 1, which already contains
  // CreateStatus. It is fetched only to word the refusal and is never stored as the host API.
  const ort::OrtApi* v1 = base->GetApi(1);
  if (v1 && v1->CreateStatus)
    return refuse(v1->CreateStatus(ort::ORT_FAIL,
                                   "EP plugin requires ORT API version 28 but host does not support it. Plugin will "
                                   "not load (fail-closed)."));
  return refuse(nullptr);
}

// The returned text is borrowed from the factory's string and is valid only while the factory
// lives and the name is unchanged. The same holds for the vendor and version getters.
const char* factory_get_name(const ort::OrtEpFactory* f) {
  return f ? ExportedFactory::from_table(f)->name.c_str() : "unknown";
}
const char* factory_get_vendor(const ort::OrtEpFactory* f) {
  return f ? ExportedFactory::from_table(f)->vendor.c_str() : "unknown";
}
// Zero stands for no particular vendor: factory_get_supported_devices skips its vendor check for
// that value.
uint32_t factory_get_vendor_id(const ort::OrtEpFactory* f) {
  return f ? ExportedFactory::from_table(f)->device_support.vendor_id : 0;
}
const char* factory_get_version(const ort::OrtEpFactory* f) {
  return f ? ExportedFactory::from_table(f)->version.c_str() : "0.0.0";
}

// Pairs each hardware device the provider serves with a new device entry and a memory info
// describing its memory. The count is zeroed up front and set only after the loop, so a failure
// part of the way through still reports 0 devices.
ort::OrtStatus* factory_get_supported_devices(ort::OrtEpFactory* f, const ort::OrtHardwareDevice* const* devices,
                                              size_t num_devices, ort::OrtEpDevice** ep_devices, size_t max_ep_devices,
                                              size_t* num_ep_devices) {
  return guard_callback("GetSupportedDevices", [&]() -> ort::OrtStatus* {
    if (!num_ep_devices) return fail("GetSupportedDevices: out_num is null");
    *num_ep_devices = 0;
    if (!f || !ep_devices || max_ep_devices == 0) return fail("GetSupportedDevices: invalid arguments");
    // Having no hardware to look at is a valid answer of zero devices, not an error.
    if (!devices || num_devices == 0) return nullptr;
    ExportedFactory& self = *ExportedFactory::from_table(f);
    const ort::OrtApi* api = status::host_api();
    if (!api) return fail("GetSupportedDevices: host ORT API not initialized");
    if (!api->HardwareDevice_Type) return fail("GetSupportedDevices: HardwareDevice_Type not available");
    if (!api->GetEpApi) return fail("GetSupportedDevices: GetEpApi not available");
    const ort::OrtEpApi* e = api->GetEpApi();
    if (!e) return fail("GetSupportedDevices: GetEpApi returned null");
    if (!e->CreateEpDevice) return fail("GetSupportedDevices: CreateEpDevice not available");

    // Counts results separately from the input index, so skipped devices leave no gaps. With a
    // null device, one of the wrong type and a matching one, the match at input index 2 lands in
    // output slot 0.
    size_t stored = 0;
    for (size_t i = 0; i < num_devices && stored < max_ep_devices; ++i) {
      const ort::OrtHardwareDevice* hw = devices[i];
      if (!hw) continue;
      if (!self.device_support.serves(static_cast<uint32_t>(api->HardwareDevice_Type(hw)))) continue;
      // The vendor is compared only when the factory names one and the host can report it.
      // Otherwise the device type alone decides.
      if (self.device_support.vendor_id != 0 && api->HardwareDevice_VendorId &&
          api->HardwareDevice_VendorId(hw) != self.device_support.vendor_id)
        continue;

      ort::OrtKeyValuePairs* metadata = nullptr;
      ort::OrtKeyValuePairs* options = nullptr;
      if (api->CreateKeyValuePairs) {
        api->CreateKeyValuePairs(&metadata);
        api->CreateKeyValuePairs(&options);
      }
      ort::OrtEpDevice* ep_device = nullptr;
      ort::OrtStatus* created = e->CreateEpDevice(f, hw, metadata, options, &ep_device);
      // The key-value pairs are released before the result is examined, so the error returns below
      // need no cleanup for them.
      if (api->ReleaseKeyValuePairs) {
        api->ReleaseKeyValuePairs(metadata);
        api->ReleaseKeyValuePairs(options);
      }
      if (created) return created;
      if (!ep_device) return fail("GetSupportedDevices: CreateEpDevice returned null device");

      if (!e->EpDevice_AddAllocatorInfo) return fail("GetSupportedDevices: EpDevice_AddAllocatorInfo not available");
      if (!api->CreateMemoryInfo_V2) return fail("GetSupportedDevices: CreateMemoryInfo_V2 not available");
      // The name crosses a C interface that stops at the first zero byte, so a name containing one
      // would arrive cut short. Such a name is replaced as a whole.
      const std::string& memory_name =
          self.device_support.memory_name.find('\0') == std::string::npos ? self.device_support.memory_name
                                                                          : std::string("Cpu");
      ort::OrtMemoryInfo* memory = nullptr;
      if (ort::OrtStatus* st = api->CreateMemoryInfo_V2(
              memory_name.c_str(), static_cast<ort::OrtMemoryInfoDeviceType>(self.device_support.memory_device_type()),
              self.device_support.vendor_id, 0, ort::OrtDeviceMemoryType_DEFAULT, 0, ort::OrtDeviceAllocator, &memory))
        return st;
      if (!memory) return fail("GetSupportedDevices: CreateMemoryInfo_V2 returned null");
      // Until the info is recorded in memory_infos nobody else frees it, so this failure path
      // must. After the push below, the factory's destructor does.
      if (ort::OrtStatus* st = e->EpDevice_AddAllocatorInfo(ep_device, memory)) {
        if (api->ReleaseMemoryInfo) api->ReleaseMemoryInfo(memory);
        return st;
      }
      {
        std::lock_guard lock(self.memory_infos_mu);
        self.memory_infos.push_back(memory);
      }
      ep_devices[stored++] = ep_device;
    }
    *num_ep_devices = stored;
    return nullptr;
  });
}

// Builds the kernel registry first, then the provider, and passes ownership of the finished object
// to the host, which returns it through factory_release_ep. The session options reach only the
// spinning setting; the provider itself is initialised with empty options.
ort::OrtStatus* factory_create_ep(ort::OrtEpFactory* f, const ort::OrtHardwareDevice* const*,
                                  const ort::OrtKeyValuePairs* const*, size_t, const ort::OrtSessionOptions* options,
                                  const ort::OrtLogger* logger, ort::OrtEp** out) {
  return guard_callback("CreateEp", [&]() -> ort::OrtStatus* {
    if (!f || !out) return fail("CreateEp: invalid arguments");
    ExportedFactory& self = *ExportedFactory::from_table(f);
    auto [registry, failures] = ep::build_ort_kernel_registry(self.entries, self.name);
    // The holder takes the registry before the failures are checked, so a partly filled registry
    // has an owner on the early return too.
    ep::OrtKernelRegistryHolder holder(registry.value_or(nullptr));
    if (!failures.empty()) {
      std::string joined;
      // Puts the separator before every text but the first: failures "a" and "b" become "a; b".
      for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
      return fail(cat("CreateEp: kernel registry build had ", failures.size(), " failure(s): ", joined));
    }
    std::unique_ptr<ep::ExportedEp> object;
    if (self.shared_provider) {
      // The shared provider is already made and started; the maker is not
      // the provider's source here.
      object = ep::ExportedEp::from_handle(ep::EpHandle::shared(self.shared_provider), self.name, std::move(holder),
                                           self.entries);
    } else {
      std::unique_ptr<tarnel_ep_api::ExecutionProvider> provider = self.maker();
      if (auto r = provider->initialize({}); !r)
        return fail(PluginError(r.error()).within("CreateEp: EP initialization failed").message());
      object = ep::ExportedEp::new_with_registry_and_entries(std::move(provider), std::move(holder), self.entries);
    }
    // These settings must be in place before the host gets the object, because ep_compile copies
    // them into each compute info. host_resident also decides there whether sibling nodes may be
    // computed together.
    object->host_resident = self.device_support.host_allocator;
    if (const ort::OrtApi* api = status::host_api()) object->intra_op_spinning = host_pool::session_spins(*api, options);
    object->logger = logger;
    *out = object.release();
    return nullptr;
  });
}

// Shuts down a provider the object owns while it is still alive; the unique_ptr destroys both at
// the end of the block. The callback returns nothing, so the shutdown result is dropped.
void factory_release_ep(ort::OrtEpFactory*, ort::OrtEp* ep) {
  if (!ep) return;
  try {
    std::unique_ptr<ep::ExportedEp> object(ep::ExportedEp::from_table(ep));
    // A shared provider is shut down by the factory's teardown.
    if (tarnel_ep_api::ExecutionProvider* p = object->provider.owned_provider()) (void)p->shutdown();
  } catch (...) {
    // Nothing can be reported from ReleaseEp.
  }
}

ort::OrtStatus* factory_validate_compiled_model(ort::OrtEpFactory*, const ort::OrtHardwareDevice* const*, size_t,
                                                const char*, ort::OrtCompiledModelCompatibility* out) {
  // Every compiled model gets this same answer, whatever its compatibility text says.
  if (out) *out = ort::OrtCompiledModelCompatibility_EP_NOT_APPLICABLE;
  return nullptr;
}

// Device memory gets an allocator with its own hold on a provider. Host memory gets one backed by
// a block cache, or the host's default allocator when the cache has no budget. The first two kinds
// are kept in maps keyed by the pointer the host receives, which is how factory_release_allocator
// finds them again.
ort::OrtStatus* factory_create_allocator(ort::OrtEpFactory* f, const ort::OrtMemoryInfo* info,
                                         const ort::OrtKeyValuePairs*, ort::OrtAllocator** out) {
  return guard_callback("CreateAllocator", [&]() -> ort::OrtStatus* {
    if (!out) return fail("CreateAllocator: allocator output pointer is null");
    *out = nullptr;
    if (!f) return fail("CreateAllocator: factory is null");
    ExportedFactory& self = *ExportedFactory::from_table(f);
    if (!self.device_support.host_allocator) {
      auto provider = adapter_provider(self, "CreateAllocator");
      if (!provider) return fail(provider.error().message());
      auto allocator = std::make_unique<device::DeviceAllocator>(std::move(*provider), info);
      ort::OrtAllocator* table = allocator.get();
      // Taken only after the provider is made and started, so a slow initialisation does not block
      // other allocator calls.
      std::lock_guard lock(self.allocators_mu);
      self.tracked_allocators.insert_or_assign(table, std::move(allocator));
      *out = table;
      return nullptr;
    }
    const ort::OrtApi* api = status::host_api();
    if (!api) return fail("CreateAllocator: host API not available");
    if (!api->GetAllocatorWithDefaultOptions) return fail("CreateAllocator: GetAllocatorWithDefaultOptions unavailable");
    // The host's default allocator maps every large block afresh and unmaps
    // it on free, so an output of the same size costs its page faults on
    // every run; the cache keeps such blocks.
    std::lock_guard lock(self.allocators_mu);
    // Made on first use and then shared by all cached allocators of this factory. The lock above
    // keeps two concurrent calls from each creating one.
    if (!self.host_cache) self.host_cache = tarnel_memory_governor::LargeAllocCache::make_default();
    // The default allocator is deliberately not entered in cached_allocators, so releasing it
    // later finds no match and does nothing.
    if (self.host_cache->budget_bytes() == 0) return api->GetAllocatorWithDefaultOptions(out);
    if (!info) {
      // Nested inside allocators_mu. Code that takes both locks must keep this order, or two
      // threads could deadlock. If no device has been reported yet, info stays null.
      std::lock_guard infos(self.memory_infos_mu);
      if (!self.memory_infos.empty()) info = self.memory_infos.front();
    }
    auto allocator = std::make_unique<device::CachedHostAllocator>(self.host_cache, info);
    ort::OrtAllocator* table = allocator.get();
    self.cached_allocators.emplace(table, std::move(allocator));
    *out = table;
    return nullptr;
  });
}

void factory_release_allocator(ort::OrtEpFactory* f, ort::OrtAllocator* allocator) {
  if (!f || !allocator) return;
  try {
    ExportedFactory& self = *ExportedFactory::from_table(f);
    if (self.device_support.host_allocator) {
      // The host's own default allocator is not ours to release: it is not
      // among ours.
      std::unique_ptr<device::CachedHostAllocator> taken;
      // Declared after taken, so it is destroyed first: the allocator's destructor runs with the
      // mutex already released.
      std::lock_guard lock(self.allocators_mu);
      if (auto it = self.cached_allocators.find(allocator); it != self.cached_allocators.end()) {
        taken = std::move(it->second);
        self.cached_allocators.erase(it);
      }
      return;
    }
    std::unique_ptr<device::DeviceAllocator> taken;
    {
      std::lock_guard lock(self.allocators_mu);
      auto it = self.tracked_allocators.find(allocator);
      // A pointer that is not in the map, such as one released before, is ignored.
      if (it == self.tracked_allocators.end()) return;
      taken = std::move(it->second);
      self.tracked_allocators.erase(it);
    }
    // Runs outside the lock, on an allocator that no other call can find any more. On failure the
    // allocator is still destroyed when taken leaves scope.
    if (auto r = taken->release_tracked(); !r) {
      const std::string line = cat("tarnel-ep-plugin: ERROR: ReleaseAllocator failed: ", r.error(), "\n");
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  } catch (...) {
    // ReleaseAllocator cannot report anything to the host.
  }
}

ort::OrtStatus* factory_create_data_transfer(ort::OrtEpFactory* f, ort::OrtDataTransferImpl** out) {
  return guard_callback("CreateDataTransfer", [&]() -> ort::OrtStatus* {
    if (!out) return nullptr;
    *out = nullptr;
    if (!f) return fail("CreateDataTransfer: factory is null");
    const ExportedFactory& self = *ExportedFactory::from_table(f);
    // Success with a null result tells the host that no copier is needed, since the provider works
    // directly in host memory.
    if (self.device_support.host_allocator) return nullptr;
    const ort::OrtApi* api = status::host_api();
    // The condition covers both tests, so either a missing API or a missing GetEpApi gives null
    // here, and the transfer object is still created with it.
    const ort::OrtEpApi* ep_api = api && api->GetEpApi ? api->GetEpApi() : nullptr;
    auto provider = adapter_provider(self, "CreateDataTransfer");
    if (!provider) return fail(provider.error().message());
    *out = new transfer::DeviceDataTransferFull(std::move(*provider), self.device_support, api, ep_api);
    return nullptr;
  });
}

bool factory_is_stream_aware(const ort::OrtEpFactory* f) {
  return f && ExportedFactory::from_table(f)->device_support.stream_aware;
}

// Unlike the data transfer, a stream requested from a factory that is not stream-aware is an
// error, because factory_is_stream_aware has already told the host not to ask.
ort::OrtStatus* factory_create_sync_stream(ort::OrtEpFactory* f, const ort::OrtMemoryDevice*,
                                           const ort::OrtKeyValuePairs*, ort::OrtSyncStreamImpl** out) {
  return guard_callback("CreateSyncStream", [&]() -> ort::OrtStatus* {
    if (!out) return fail("CreateSyncStream: stream output pointer is null");
    *out = nullptr;
    if (!f) return fail("CreateSyncStream: factory is null");
    const ExportedFactory& self = *ExportedFactory::from_table(f);
    if (!self.device_support.stream_aware)
      return fail("CreateSyncStream: EP is not stream-aware; cannot create sync stream");
    auto provider = adapter_provider(self, "CreateSyncStream");
    if (!provider) return fail(provider.error().message());
    *out = new device::DeviceSyncStream(std::move(*provider), nullptr);
    return nullptr;
  });
}

ort::OrtStatus* factory_create_resource_importer(ort::OrtEpFactory*, const ort::OrtEpDevice*,
                                                 ort::OrtExternalResourceImporterImpl** out) {
  // A null importer with a success status means that external resources are not supported.
  if (out) *out = nullptr;
  return nullptr;
}

ort::OrtStatus* factory_get_num_custom_op_domains(ort::OrtEpFactory* f, size_t* out) {
  if (!f || !out) return fail("GetNumCustomOpDomains: null argument");
  *out = ExportedFactory::from_table(f)->custom_domains.size();
  return nullptr;
}

ort::OrtStatus* factory_get_custom_op_domains(ort::OrtEpFactory* f, ort::OrtCustomOpDomain** domains, size_t count) {
  if (!f) return fail("GetCustomOpDomains: factory is null");
  const auto& list = ExportedFactory::from_table(f)->custom_domains;
  // The host must pass exactly the number factory_get_num_custom_op_domains reported. With 2
  // domains, a count of 1 or 3 is refused, so the copy below neither overruns the array nor leaves
  // slots unset.
  if (count != list.size()) return fail("GetCustomOpDomains: domain count mismatch");
  if (!domains && count > 0) return fail("GetCustomOpDomains: output array is null");
  // Copies pointers only; the factory's destructor still releases the domains. A null array gets
  // this far only with an empty list, when nothing is written.
  std::ranges::copy(list, domains);
  return nullptr;
}

}  // namespace tarnel_ep_plugin::factory
