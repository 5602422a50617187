// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit.
//
// The records a plug-in fills, member for member, and the plug-in library's
// exports. The comment before each member gives its position and the
// version that added it; every member offset is checked below.
//
// The host calls OrtEpFactory::CreateDataTransfer when a plug-in library is
// registered, so that entry must be present.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_api/ort_types.h"

namespace zendra_ort_sys {

// Records the plug-in lays out and fills. Each starts with the version the
// plug-in was written against; the host treats later members as absent.

struct OrtEpFactory {
  // The host never calls or reads a member newer than this version.
  // 0, added 22 tag
  uint32_t ort_version_supported;
  // 1, added 22 tag
  const char* (*GetName)(const OrtEpFactory* this_ptr);
  // 2, added 22 tag
  const char* (*GetVendor)(const OrtEpFactory* this_ptr);
  // 3, added 22 tag
  OrtStatus* (*GetSupportedDevices)(OrtEpFactory* this_ptr, const OrtHardwareDevice* const* devices, size_t num_devices, OrtEpDevice** ep_devices, size_t max_ep_devices, size_t* num_ep_devices);
  // 4, added 22 tag
  OrtStatus* (*CreateEp)(OrtEpFactory* this_ptr, const OrtHardwareDevice* const* devices, const OrtKeyValuePairs* const* ep_metadata_pairs, size_t num_devices, const OrtSessionOptions* session_options, const OrtLogger* logger, OrtEp** ep);
  // 5, added 22 tag
  void (*ReleaseEp)(OrtEpFactory* this_ptr, OrtEp* ep);
  // 6, added 23 tag
  uint32_t (*GetVendorId)(const OrtEpFactory* this_ptr);
  // 7, added 23 tag
  const char* (*GetVersion)(const OrtEpFactory* this_ptr);
  // 8, added 23 tag
  OrtStatus* (*ValidateCompiledModelCompatibilityInfo)(OrtEpFactory* this_ptr, const OrtHardwareDevice* const* devices, size_t num_devices, const char* compatibility_info, OrtCompiledModelCompatibility* model_compatibility);
  // 9, added 23 tag
  OrtStatus* (*CreateAllocator)(OrtEpFactory* this_ptr, const OrtMemoryInfo* memory_info, const OrtKeyValuePairs* allocator_options, OrtAllocator** allocator);
  // 10, added 23 tag
  void (*ReleaseAllocator)(OrtEpFactory* this_ptr, OrtAllocator* allocator);
  // The host calls CreateDataTransfer during RegisterExecutionProviderLibrary
  // and crashes on a null entry, so it must be present. Success with
  // *data_transfer left null means no data-transfer object is needed.
  // 11, added 23 tag
  OrtStatus* (*CreateDataTransfer)(OrtEpFactory* this_ptr, OrtDataTransferImpl** data_transfer);
  // 12, added 23 tag
  bool (*IsStreamAware)(const OrtEpFactory* this_ptr);
  // 13, added 23 tag
  OrtStatus* (*CreateSyncStreamForDevice)(OrtEpFactory* this_ptr, const OrtMemoryDevice* memory_device, const OrtKeyValuePairs* stream_options, OrtSyncStreamImpl** stream);
  // 14, added 24 tag
  OrtStatus* (*GetHardwareDeviceIncompatibilityDetails)(OrtEpFactory* this_ptr, const OrtHardwareDevice* hw, OrtDeviceEpIncompatibilityDetails* details);
  // 15, added 24 tag
  OrtStatus* (*CreateExternalResourceImporterForDevice)(OrtEpFactory* this_ptr, const OrtEpDevice* ep_device, OrtExternalResourceImporterImpl** out_importer);
  // 16, added 24 tag
  OrtStatus* (*GetNumCustomOpDomains)(OrtEpFactory* this_ptr, size_t* num_domains);
  // 17, added 24 tag
  OrtStatus* (*GetCustomOpDomains)(OrtEpFactory* this_ptr, OrtCustomOpDomain** domains, size_t num_domains);
  // 18, added 25 inferred
  OrtStatus* (*InitGraphicsInterop)(OrtEpFactory* this_ptr, const OrtEpDevice* ep_device, const OrtGraphicsInteropConfig* config);
  // 19, added 25 inferred
  OrtStatus* (*DeinitGraphicsInterop)(OrtEpFactory* this_ptr, const OrtEpDevice* ep_device);
  // 20, added 28 inferred (possibly 29)
  OrtStatus* (*SelectBestModelCandidate)(OrtEpFactory* this_ptr, const OrtHardwareDevice* device, const OrtKeyValuePairs* const* candidates, size_t num_candidates, const OrtSessionOptions* session_options, size_t* selected_index);
};
static_assert(sizeof(OrtEpFactory) == 168);
static_assert(offsetof(OrtEpFactory, ort_version_supported) == 0);
static_assert(offsetof(OrtEpFactory, GetName) == 8);
static_assert(offsetof(OrtEpFactory, GetVendor) == 16);
static_assert(offsetof(OrtEpFactory, GetSupportedDevices) == 24);
static_assert(offsetof(OrtEpFactory, CreateEp) == 32);
static_assert(offsetof(OrtEpFactory, ReleaseEp) == 40);
static_assert(offsetof(OrtEpFactory, GetVendorId) == 48);
static_assert(offsetof(OrtEpFactory, GetVersion) == 56);
static_assert(offsetof(OrtEpFactory, ValidateCompiledModelCompatibilityInfo) == 64);
static_assert(offsetof(OrtEpFactory, CreateAllocator) == 72);
static_assert(offsetof(OrtEpFactory, ReleaseAllocator) == 80);
static_assert(offsetof(OrtEpFactory, CreateDataTransfer) == 88);
static_assert(offsetof(OrtEpFactory, IsStreamAware) == 96);
static_assert(offsetof(OrtEpFactory, CreateSyncStreamForDevice) == 104);
static_assert(offsetof(OrtEpFactory, GetHardwareDeviceIncompatibilityDetails) == 112);
static_assert(offsetof(OrtEpFactory, CreateExternalResourceImporterForDevice) == 120);
static_assert(offsetof(OrtEpFactory, GetNumCustomOpDomains) == 128);
static_assert(offsetof(OrtEpFactory, GetCustomOpDomains) == 136);
static_assert(offsetof(OrtEpFactory, InitGraphicsInterop) == 144);
static_assert(offsetof(OrtEpFactory, DeinitGraphicsInterop) == 152);
static_assert(offsetof(OrtEpFactory, SelectBestModelCandidate) == 160);

struct OrtEp {
  // The host never calls or reads a member newer than this version.
  // 0, added 22 tag
  uint32_t ort_version_supported;
  // 1, added 22 tag
  const char* (*GetName)(const OrtEp* this_ptr);
  // 2, added 23 tag
  OrtStatus* (*GetCapability)(OrtEp* this_ptr, const OrtGraph* graph, OrtEpGraphSupportInfo* graph_support_info);
  // 3, added 23 tag
  OrtStatus* (*Compile)(OrtEp* this_ptr, const OrtGraph** graphs, const OrtNode** fused_nodes, size_t count, OrtNodeComputeInfo** node_compute_infos, OrtNode** ep_context_nodes);
  // 4, added 23 tag
  void (*ReleaseNodeComputeInfos)(OrtEp* this_ptr, OrtNodeComputeInfo** node_compute_infos, size_t num_node_compute_infos);
  // 5, added 23 tag
  OrtStatus* (*GetPreferredDataLayout)(OrtEp* this_ptr, OrtEpDataLayout* preferred_data_layout);
  // 6, added 23 tag
  OrtStatus* (*ShouldConvertDataLayoutForOp)(OrtEp* this_ptr, const char* domain, const char* op_type, OrtEpDataLayout target_data_layout, int* should_convert);
  // 7, added 23 tag
  OrtStatus* (*SetDynamicOptions)(OrtEp* this_ptr, const char* const* option_keys, const char* const* option_values, size_t num_options);
  // 8, added 23 tag
  OrtStatus* (*OnRunStart)(OrtEp* this_ptr, const OrtRunOptions* run_options);
  // 9, added 23 tag
  OrtStatus* (*OnRunEnd)(OrtEp* this_ptr, const OrtRunOptions* run_options, bool sync_stream);
  // 10, added 23 tag
  OrtStatus* (*CreateAllocator)(OrtEp* this_ptr, const OrtMemoryInfo* memory_info, OrtAllocator** allocator);
  // 11, added 23 tag
  OrtStatus* (*CreateSyncStreamForDevice)(OrtEp* this_ptr, const OrtMemoryDevice* memory_device, OrtSyncStreamImpl** stream);
  // 12, added 23 tag
  const char* (*GetCompiledModelCompatibilityInfo)(OrtEp* this_ptr, const OrtGraph* graph);
  // 13, added 24 tag
  OrtStatus* (*GetKernelRegistry)(OrtEp* this_ptr, const OrtKernelRegistry** kernel_registry);
  // 14, added 24 tag
  OrtStatus* (*IsConcurrentRunSupported)(OrtEp* this_ptr, bool* is_supported);
  // 15, added 25
  OrtStatus* (*Sync)(OrtEp* this_ptr);
  // 16, added 25 inferred
  OrtStatus* (*CreateProfiler)(OrtEp* this_ptr, OrtEpProfilerImpl** profiler);
  // 17, added 26
  bool (*IsGraphCaptureEnabled)(const OrtEp* this_ptr);
  // 18, added 26
  bool (*IsGraphCaptured)(const OrtEp* this_ptr, int graph_annotation_id);
  // 19, added 26
  OrtStatus* (*ReplayGraph)(OrtEp* this_ptr, int graph_annotation_id);
  // 20, added 26
  OrtGraphCaptureNodeAssignmentPolicy (*GetGraphCaptureNodeAssignmentPolicy)(const OrtEp* this_ptr);
  // 21, added 26 inferred
  OrtStatus* (*GetAvailableResource)(const OrtEp* this_ptr, OrtResourceCount* available);
  // 22, added 27
  OrtStatus* (*OnSessionInitializationEnd)(OrtEp* this_ptr);
  // 23, added 27 inferred
  OrtStatus* (*GetDefaultMemoryDevice)(const OrtEp* this_ptr, const OrtMemoryDevice** device);
  // 24, added 27 inferred
  OrtStatus* (*ReleaseCapturedGraph)(OrtEp* this_ptr, int graph_annotation_id);
  // 25, added 29 inferred
  OrtStatus* (*GetWeightlessSupport)(const OrtEp* this_ptr, OrtWeightlessSupport* support);
};
static_assert(sizeof(OrtEp) == 208);
static_assert(offsetof(OrtEp, ort_version_supported) == 0);
static_assert(offsetof(OrtEp, GetName) == 8);
static_assert(offsetof(OrtEp, GetCapability) == 16);
static_assert(offsetof(OrtEp, Compile) == 24);
static_assert(offsetof(OrtEp, ReleaseNodeComputeInfos) == 32);
static_assert(offsetof(OrtEp, GetPreferredDataLayout) == 40);
static_assert(offsetof(OrtEp, ShouldConvertDataLayoutForOp) == 48);
static_assert(offsetof(OrtEp, SetDynamicOptions) == 56);
static_assert(offsetof(OrtEp, OnRunStart) == 64);
static_assert(offsetof(OrtEp, OnRunEnd) == 72);
static_assert(offsetof(OrtEp, CreateAllocator) == 80);
static_assert(offsetof(OrtEp, CreateSyncStreamForDevice) == 88);
static_assert(offsetof(OrtEp, GetCompiledModelCompatibilityInfo) == 96);
static_assert(offsetof(OrtEp, GetKernelRegistry) == 104);
static_assert(offsetof(OrtEp, IsConcurrentRunSupported) == 112);
static_assert(offsetof(OrtEp, Sync) == 120);
static_assert(offsetof(OrtEp, CreateProfiler) == 128);
static_assert(offsetof(OrtEp, IsGraphCaptureEnabled) == 136);
static_assert(offsetof(OrtEp, IsGraphCaptured) == 144);
static_assert(offsetof(OrtEp, ReplayGraph) == 152);
static_assert(offsetof(OrtEp, GetGraphCaptureNodeAssignmentPolicy) == 160);
static_assert(offsetof(OrtEp, GetAvailableResource) == 168);
static_assert(offsetof(OrtEp, OnSessionInitializationEnd) == 176);
static_assert(offsetof(OrtEp, GetDefaultMemoryDevice) == 184);
static_assert(offsetof(OrtEp, ReleaseCapturedGraph) == 192);
static_assert(offsetof(OrtEp, GetWeightlessSupport) == 200);

struct OrtNodeComputeInfo {
  // 0, added 23 tag
  uint32_t ort_version_supported;
  // 1, added 23 tag
  OrtStatus* (*CreateState)(OrtNodeComputeInfo* this_ptr, OrtNodeComputeContext* compute_context, void** compute_state);
  // 2, added 23 tag
  OrtStatus* (*Compute)(OrtNodeComputeInfo* this_ptr, void* compute_state, OrtKernelContext* kernel_context);
  // 3, added 23 tag
  void (*ReleaseState)(OrtNodeComputeInfo* this_ptr, void* compute_state);
};
static_assert(sizeof(OrtNodeComputeInfo) == 32);
static_assert(offsetof(OrtNodeComputeInfo, ort_version_supported) == 0);
static_assert(offsetof(OrtNodeComputeInfo, CreateState) == 8);
static_assert(offsetof(OrtNodeComputeInfo, Compute) == 16);
static_assert(offsetof(OrtNodeComputeInfo, ReleaseState) == 24);

struct OrtNodeFusionOptions {
  // 0, added 23 tag
  uint32_t ort_version_supported;
  // 1, added 23 tag
  bool drop_constant_initializers;
};
static_assert(sizeof(OrtNodeFusionOptions) == 8);
static_assert(offsetof(OrtNodeFusionOptions, ort_version_supported) == 0);
static_assert(offsetof(OrtNodeFusionOptions, drop_constant_initializers) == 4);

struct OrtAllocator {
  // 0, added 1
  uint32_t version;
  // 1, added 1
  void* (*Alloc)(OrtAllocator* this_, size_t size);
  // 2, added 1
  void (*Free)(OrtAllocator* this_, void* p);
  // 3, added 1
  const OrtMemoryInfo* (*Info)(const OrtAllocator* this_);
  // 4, added 18 tag
  void* (*Reserve)(OrtAllocator* this_, size_t size);
  // 5, added 23 tag
  OrtStatus* (*GetStats)(const OrtAllocator* this_, OrtKeyValuePairs** out);
  // 6, added 23 tag
  void* (*AllocOnStream)(OrtAllocator* this_, size_t size, OrtSyncStream* stream);
  // 7, added after 24, exact version not determined (25..30)
  OrtStatus* (*Shrink)(OrtAllocator* this_);
};
static_assert(sizeof(OrtAllocator) == 64);
static_assert(offsetof(OrtAllocator, version) == 0);
static_assert(offsetof(OrtAllocator, Alloc) == 8);
static_assert(offsetof(OrtAllocator, Free) == 16);
static_assert(offsetof(OrtAllocator, Info) == 24);
static_assert(offsetof(OrtAllocator, Reserve) == 32);
static_assert(offsetof(OrtAllocator, GetStats) == 40);
static_assert(offsetof(OrtAllocator, AllocOnStream) == 48);
static_assert(offsetof(OrtAllocator, Shrink) == 56);

struct OrtDataTransferImpl {
  // 0, added 23 tag
  uint32_t ort_version_supported;
  // 1, added 23 tag
  void (*Release)(OrtDataTransferImpl* this_ptr);
  // 2, added 23 tag
  bool (*CanCopy)(const OrtDataTransferImpl* this_ptr, const OrtMemoryDevice* src_memory_device, const OrtMemoryDevice* dst_memory_device);
  // 3, added 23 tag
  OrtStatus* (*CopyTensors)(OrtDataTransferImpl* this_ptr, const OrtValue** src_tensors, OrtValue** dst_tensors, OrtSyncStream** streams, size_t num_tensors);
};
static_assert(sizeof(OrtDataTransferImpl) == 32);
static_assert(offsetof(OrtDataTransferImpl, ort_version_supported) == 0);
static_assert(offsetof(OrtDataTransferImpl, Release) == 8);
static_assert(offsetof(OrtDataTransferImpl, CanCopy) == 16);
static_assert(offsetof(OrtDataTransferImpl, CopyTensors) == 24);

struct OrtSyncStreamImpl {
  // 0, added 23 tag
  uint32_t ort_version_supported;
  // 1, added 23 tag
  void (*Release)(OrtSyncStreamImpl* this_ptr);
  // 2, added 23 tag
  void* (*GetHandle)(OrtSyncStreamImpl* this_ptr);
  // 3, added 23 tag
  OrtStatus* (*CreateNotification)(OrtSyncStreamImpl* this_ptr, OrtSyncNotificationImpl** notification);
  // 4, added 23 tag
  OrtStatus* (*Flush)(OrtSyncStreamImpl* this_ptr);
  // 5, added 23 tag
  OrtStatus* (*OnSessionRunEnd)(OrtSyncStreamImpl* this_ptr);
};
static_assert(sizeof(OrtSyncStreamImpl) == 48);
static_assert(offsetof(OrtSyncStreamImpl, ort_version_supported) == 0);
static_assert(offsetof(OrtSyncStreamImpl, Release) == 8);
static_assert(offsetof(OrtSyncStreamImpl, GetHandle) == 16);
static_assert(offsetof(OrtSyncStreamImpl, CreateNotification) == 24);
static_assert(offsetof(OrtSyncStreamImpl, Flush) == 32);
static_assert(offsetof(OrtSyncStreamImpl, OnSessionRunEnd) == 40);

struct OrtSyncNotificationImpl {
  // 0, added 23 tag
  uint32_t ort_version_supported;
  // 1, added 23 tag
  void (*Release)(OrtSyncNotificationImpl* this_ptr);
  // 2, added 23 tag
  OrtStatus* (*Activate)(OrtSyncNotificationImpl* this_ptr);
  // 3, added 23 tag
  OrtStatus* (*WaitOnDevice)(OrtSyncNotificationImpl* this_ptr, OrtSyncStream* consumer_stream);
  // 4, added 23 tag
  OrtStatus* (*WaitOnHost)(OrtSyncNotificationImpl* this_ptr);
};
static_assert(sizeof(OrtSyncNotificationImpl) == 40);
static_assert(offsetof(OrtSyncNotificationImpl, ort_version_supported) == 0);
static_assert(offsetof(OrtSyncNotificationImpl, Release) == 8);
static_assert(offsetof(OrtSyncNotificationImpl, Activate) == 16);
static_assert(offsetof(OrtSyncNotificationImpl, WaitOnDevice) == 24);
static_assert(offsetof(OrtSyncNotificationImpl, WaitOnHost) == 32);

struct OrtKernelImpl {
  // 0, added 24 tag
  uint32_t ort_version_supported;
  // 1, added 24 tag
  uint32_t flags;
  // 2, added 24 tag
  OrtStatus* (*Compute)(OrtKernelImpl* this_ptr, OrtKernelContext* context);
  // 3, added 24 tag
  void (*Release)(OrtKernelImpl* this_ptr);
  // 4, added 24 tag
  OrtStatus* (*PrePackWeight)(OrtKernelImpl* this_ptr, const OrtValue* tensor, int input_index, OrtAllocator* allocator, OrtSharedPrePackedWeightCache* prepacked_weight_cache, bool* is_packed);
  // 5, added 24 tag
  OrtStatus* (*SetSharedPrePackedWeight)(OrtKernelImpl* this_ptr, const void* const* buffer_data_ptrs, const size_t* buffer_data_sizes, size_t num_buffers, int input_index);
};
static_assert(sizeof(OrtKernelImpl) == 40);
static_assert(offsetof(OrtKernelImpl, ort_version_supported) == 0);
static_assert(offsetof(OrtKernelImpl, flags) == 4);
static_assert(offsetof(OrtKernelImpl, Compute) == 8);
static_assert(offsetof(OrtKernelImpl, Release) == 16);
static_assert(offsetof(OrtKernelImpl, PrePackWeight) == 24);
static_assert(offsetof(OrtKernelImpl, SetSharedPrePackedWeight) == 32);

// Exports of a plug-in library.
using CreateEpFactoriesFn = OrtStatus* (*)(const char* registered_name,
                                           const OrtApiBase* ort_api_base,
                                           const OrtLogger* default_logger,
                                           OrtEpFactory** factories, size_t max_factories,
                                           size_t* num_factories);
using ReleaseEpFactoryFn = OrtStatus* (*)(OrtEpFactory* factory);

}  // namespace zendra_ort_sys
