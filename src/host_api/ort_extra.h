// Small records a plug-in could fill that the CPU provider never hands out:
// loop and scan kernel helpers, the profiler, and the external-resource importer
// with its handles. Declared for completeness of the boundary; every offset is
// checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_api/ort_tables.h"
#include "host_api/ort_types.h"

namespace zendra_ort_sys {

// The 4-byte version is followed by 4 bytes of padding, so with 8-byte pointers Release sits at 8
// and ConcatOutput at 16. Callers reach each function by its offset, so the order of members is
// part of the interface.
struct OrtLoopKernelHelper {
  uint32_t ort_version_supported;
  void (*Release)(OrtLoopKernelHelper* this_ptr);
  // The destination is a raw buffer with its size in bytes, not an OrtValue as in the scan
  // helper's Transpose.
  OrtStatus* (*ConcatOutput)(OrtLoopKernelHelper* this_ptr, void* stream_handle,
                             const OrtValue* const* per_iteration_outputs, size_t num_per_iteration_outputs,
                             void* output, size_t output_size_in_bytes);
};
static_assert(sizeof(OrtLoopKernelHelper) == 24);
// Together with the size, this pins the last member: anything inserted before it moves it and
// stops the build.
static_assert(offsetof(OrtLoopKernelHelper, ConcatOutput) == 16);

struct OrtScanKernelHelper {
  uint32_t ort_version_supported;
  void (*Release)(OrtScanKernelHelper* this_ptr);
  OrtStatus* (*Transpose)(OrtScanKernelHelper* this_ptr, const size_t* permutation,
                          size_t num_permutation_elems, const OrtValue* input, OrtSyncStream* stream,
                          OrtValue* output);
};
static_assert(sizeof(OrtScanKernelHelper) == 24);
static_assert(offsetof(OrtScanKernelHelper, Transpose) == 16);

// Five function pointers follow the 8-byte version slot: 8 + 5 * 8 = 48 bytes in all, with the
// fifth, EndProfiling, at 8 + 4 * 8 = 40.
struct OrtEpProfilerImpl {
  uint32_t ort_version_supported;
  void (*Release)(OrtEpProfilerImpl* this_ptr);
  OrtStatus* (*StartProfiling)(OrtEpProfilerImpl* this_ptr, int64_t ep_profiling_start_offset_ns);
  OrtStatus* (*StartEvent)(OrtEpProfilerImpl* this_ptr, uint64_t ort_event_correlation_id);
  // Takes a correlation id of the same type as StartEvent, so an implementation can pair the two
  // calls.
  OrtStatus* (*StopEvent)(OrtEpProfilerImpl* this_ptr, uint64_t ort_event_correlation_id,
                          const OrtProfilingEvent* ort_event);
  OrtStatus* (*EndProfiling)(OrtEpProfilerImpl* this_ptr, OrtProfilingEventsContainer* events_container);
};
static_assert(sizeof(OrtEpProfilerImpl) == 48);
static_assert(offsetof(OrtEpProfilerImpl, EndProfiling) == 40);

// Ten function pointers after the version slot make 8 + 10 * 8 = 88 bytes. The fourth,
// CreateTensorFromMemory, lies at 32 and the last, Release, at 80.
struct OrtExternalResourceImporterImpl {
  uint32_t ort_version_supported;
  // Returns a plain bool, as CanImportSemaphore does, so it can answer no but cannot report an
  // error; the import calls return a status.
  bool (*CanImportMemory)(const OrtExternalResourceImporterImpl* this_ptr,
                          OrtExternalMemoryHandleType handle_type);
  OrtStatus* (*ImportMemory)(OrtExternalResourceImporterImpl* this_ptr,
                             const OrtExternalMemoryDescriptor* desc, OrtExternalMemoryHandle** out_handle);
  // Takes back one imported handle, whereas Release at the end of the table takes the importer
  // itself.
  void (*ReleaseMemory)(OrtExternalResourceImporterImpl* this_ptr, OrtExternalMemoryHandle* handle);
  OrtStatus* (*CreateTensorFromMemory)(OrtExternalResourceImporterImpl* this_ptr,
                                       const OrtExternalMemoryHandle* mem_handle,
                                       const OrtExternalTensorDescriptor* tensor_desc, OrtValue** out_tensor);
  bool (*CanImportSemaphore)(const OrtExternalResourceImporterImpl* this_ptr, OrtExternalSemaphoreType type);
  OrtStatus* (*ImportSemaphore)(OrtExternalResourceImporterImpl* this_ptr,
                                const OrtExternalSemaphoreDescriptor* desc,
                                OrtExternalSemaphoreHandle** out_handle);
  void (*ReleaseSemaphore)(OrtExternalResourceImporterImpl* this_ptr, OrtExternalSemaphoreHandle* handle);
  OrtStatus* (*WaitSemaphore)(OrtExternalResourceImporterImpl* this_ptr, OrtExternalSemaphoreHandle* handle,
                              OrtSyncStream* stream, uint64_t value);
  OrtStatus* (*SignalSemaphore)(OrtExternalResourceImporterImpl* this_ptr, OrtExternalSemaphoreHandle* handle,
                                OrtSyncStream* stream, uint64_t value);
  void (*Release)(OrtExternalResourceImporterImpl* this_ptr);
};
static_assert(sizeof(OrtExternalResourceImporterImpl) == 88);
static_assert(offsetof(OrtExternalResourceImporterImpl, CreateTensorFromMemory) == 32);
static_assert(offsetof(OrtExternalResourceImporterImpl, Release) == 80);

// An EP extends the two handles by embedding them first in a larger struct.
struct OrtExternalMemoryHandle {
  uint32_t version;
  const OrtEpDevice* ep_device;
  // Held by value, so its size is part of this layout: it fills bytes 16 to 48, and a larger
  // descriptor would move Release.
  OrtExternalMemoryDescriptor descriptor;
  // Receives the handle's own address. With the handle embedded first, that is also the address of
  // the larger struct, which the function can cast back to.
  void (*Release)(OrtExternalMemoryHandle* handle);
};
static_assert(sizeof(OrtExternalMemoryHandle) == 56);
static_assert(offsetof(OrtExternalMemoryHandle, ep_device) == 8);
static_assert(offsetof(OrtExternalMemoryHandle, descriptor) == 16);
static_assert(offsetof(OrtExternalMemoryHandle, Release) == 48);

// Same shape as the memory handle, but its descriptor takes 16 bytes instead of 32, which puts
// Release at 32 and the size at 40.
struct OrtExternalSemaphoreHandle {
  uint32_t version;
  const OrtEpDevice* ep_device;
  OrtExternalSemaphoreDescriptor descriptor;
  void (*Release)(OrtExternalSemaphoreHandle* handle);
};
static_assert(sizeof(OrtExternalSemaphoreHandle) == 40);
static_assert(offsetof(OrtExternalSemaphoreHandle, descriptor) == 16);
static_assert(offsetof(OrtExternalSemaphoreHandle, Release) == 32);

}  // namespace zendra_ort_sys
