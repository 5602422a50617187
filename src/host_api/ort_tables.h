// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit.
//
// The host's function tables as exact slot lists, and the records a plug-in
// fills, member for member. A slot is the 0-based index of a function pointer
// in its table; tables only grow at the end, so a slot never moves. Every slot
// and member offset is checked below. The comment before each slot gives its
// index and the API version that added it.
//
// Element types 24-26 follow the binary, not a header's declaration order
// (see ort_types.h). The host calls OrtEpFactory::CreateDataTransfer when a
// plug-in library is registered, so that entry must be present.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_api/ort_types.h"

namespace zendra_ort_sys {

// OrtApiBase: the entry table returned by OrtGetApiBase(); 2 slots.
struct OrtApiBase {
  // 0, v1
  const OrtApi* (*GetApi)(uint32_t version);
  // 1, v1
  const char* (*GetVersionString)(void);
};
inline constexpr size_t kOrtApiBaseSlotCount = 2;
static_assert(sizeof(OrtApiBase) == 2 * sizeof(void*));
static_assert(offsetof(OrtApiBase, GetApi) == 0 * sizeof(void*));
static_assert(offsetof(OrtApiBase, GetVersionString) == 1 * sizeof(void*));

// OrtApi: the main table, from OrtApiBase::GetApi; 426 slots.
struct OrtApi {
  // 0, v1
  OrtStatus* (*CreateStatus)(OrtErrorCode code, const char* msg);
  // 1, v1
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status);
  // 2, v1
  const char* (*GetErrorMessage)(const OrtStatus* status);
  // 3, v1
  OrtStatus* (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out);
  // 4, v1
  OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction logging_function, void* logger_param, OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out);
  // 5, v1
  OrtStatus* (*EnableTelemetryEvents)(const OrtEnv* env);
  // 6, v1
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env);
  // 7, v1
  OrtStatus* (*CreateSession)(const OrtEnv* env, const ORTCHAR_T* model_path, const OrtSessionOptions* options, OrtSession** out);
  // 8, v1
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length, const OrtSessionOptions* options, OrtSession** out);
  // 9, v1
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names, const OrtValue* const* inputs, size_t input_len, const char* const* output_names, size_t output_names_len, OrtValue** outputs);
  // 10, v1
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);
  // 11, v1
  OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions* options, const ORTCHAR_T* optimized_model_filepath);
  // 12, v1
  OrtStatus* (*CloneSessionOptions)(const OrtSessionOptions* in_options, OrtSessionOptions** out_options);
  // 13, v1
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode execution_mode);
  // 14, v1
  OrtStatus* (*EnableProfiling)(OrtSessionOptions* options, const ORTCHAR_T* profile_file_prefix);
  // 15, v1
  OrtStatus* (*DisableProfiling)(OrtSessionOptions* options);
  // 16, v1
  OrtStatus* (*EnableMemPattern)(OrtSessionOptions* options);
  // 17, v1
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options);
  // 18, v1
  OrtStatus* (*EnableCpuMemArena)(OrtSessionOptions* options);
  // 19, v1
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options);
  // 20, v1
  OrtStatus* (*SetSessionLogId)(OrtSessionOptions* options, const char* logid);
  // 21, v1
  OrtStatus* (*SetSessionLogVerbosityLevel)(OrtSessionOptions* options, int session_log_verbosity_level);
  // 22, v1
  OrtStatus* (*SetSessionLogSeverityLevel)(OrtSessionOptions* options, int session_log_severity_level);
  // 23, v1
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel graph_optimization_level);
  // 24, v1
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);
  // 25, v1
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads);
  // 26, v1
  OrtStatus* (*CreateCustomOpDomain)(const char* domain, OrtCustomOpDomain** out);
  // 27, v1
  OrtStatus* (*CustomOpDomain_Add)(OrtCustomOpDomain* custom_op_domain, const OrtCustomOp* op);
  // 28, v1
  OrtStatus* (*AddCustomOpDomain)(OrtSessionOptions* options, OrtCustomOpDomain* custom_op_domain);
  // 29, v1; deprecated in favour of RegisterCustomOpsLibrary_V2
  OrtStatus* (*RegisterCustomOpsLibrary)(OrtSessionOptions* options, const char* library_path, void** library_handle);
  // 30, v1
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);
  // 31, v1
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);
  // 32, v1
  OrtStatus* (*SessionGetOverridableInitializerCount)(const OrtSession* session, size_t* out);
  // 33, v1
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);
  // 34, v1
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);
  // 35, v1
  OrtStatus* (*SessionGetOverridableInitializerTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);
  // 36, v1
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);
  // 37, v1
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);
  // 38, v1
  OrtStatus* (*SessionGetOverridableInitializerName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);
  // 39, v1
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);
  // 40, v1
  OrtStatus* (*RunOptionsSetRunLogVerbosityLevel)(OrtRunOptions* options, int log_verbosity_level);
  // 41, v1
  OrtStatus* (*RunOptionsSetRunLogSeverityLevel)(OrtRunOptions* options, int log_severity_level);
  // 42, v1
  OrtStatus* (*RunOptionsSetRunTag)(OrtRunOptions* options, const char* run_tag);
  // 43, v1
  OrtStatus* (*RunOptionsGetRunLogVerbosityLevel)(const OrtRunOptions* options, int* log_verbosity_level);
  // 44, v1
  OrtStatus* (*RunOptionsGetRunLogSeverityLevel)(const OrtRunOptions* options, int* log_severity_level);
  // 45, v1
  OrtStatus* (*RunOptionsGetRunTag)(const OrtRunOptions* options, const char** run_tag);
  // 46, v1
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions* options);
  // 47, v1
  OrtStatus* (*RunOptionsUnsetTerminate)(OrtRunOptions* options);
  // 48, v1
  OrtStatus* (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const int64_t* shape, size_t shape_len, ONNXTensorElementDataType type, OrtValue** out);
  // 49, v1
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, size_t p_data_len, const int64_t* shape, size_t shape_len, ONNXTensorElementDataType type, OrtValue** out);
  // 50, v1
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);
  // 51, v1
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
  // 52, v1
  OrtStatus* (*FillStringTensor)(OrtValue* value, const char* const* s, size_t s_len);
  // 53, v1
  OrtStatus* (*GetStringTensorDataLength)(const OrtValue* value, size_t* len);
  // 54, v1
  OrtStatus* (*GetStringTensorContent)(const OrtValue* value, void* s, size_t s_len, size_t* offsets, size_t offsets_len);
  // 55, v1
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out);
  // 56, v1
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out);
  // 57, v1
  OrtStatus* (*CreateTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo** out);
  // 58, v1
  OrtStatus* (*SetTensorElementType)(OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType type);
  // 59, v1
  OrtStatus* (*SetDimensions)(OrtTensorTypeAndShapeInfo* info, const int64_t* dim_values, size_t dim_count);
  // 60, v1
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);
  // 61, v1
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
  // 62, v1
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values, size_t dim_values_length);
  // 63, v1
  OrtStatus* (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo* info, const char* dim_params[], size_t dim_params_length);
  // 64, v1
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
  // 65, v1
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
  // 66, v1
  OrtStatus* (*GetTypeInfo)(const OrtValue* value, OrtTypeInfo** out);
  // 67, v1
  OrtStatus* (*GetValueType)(const OrtValue* value, ONNXType* out);
  // 68, v1
  OrtStatus* (*CreateMemoryInfo)(const char* name, OrtAllocatorType type, int id, OrtMemType mem_type, OrtMemoryInfo** out);
  // 69, v1
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);
  // 70, v1
  OrtStatus* (*CompareMemoryInfo)(const OrtMemoryInfo* info1, const OrtMemoryInfo* info2, int* out);
  // 71, v1
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* ptr, const char** out);
  // 72, v1
  OrtStatus* (*MemoryInfoGetId)(const OrtMemoryInfo* ptr, int* out);
  // 73, v1
  OrtStatus* (*MemoryInfoGetMemType)(const OrtMemoryInfo* ptr, OrtMemType* out);
  // 74, v1
  OrtStatus* (*MemoryInfoGetType)(const OrtMemoryInfo* ptr, OrtAllocatorType* out);
  // 75, v1
  OrtStatus* (*AllocatorAlloc)(OrtAllocator* ort_allocator, size_t size, void** out);
  // 76, v1
  OrtStatus* (*AllocatorFree)(OrtAllocator* ort_allocator, void* p);
  // 77, v1
  OrtStatus* (*AllocatorGetInfo)(const OrtAllocator* ort_allocator, const OrtMemoryInfo** out);
  // 78, v1
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  // 79, v1
  OrtStatus* (*AddFreeDimensionOverride)(OrtSessionOptions* options, const char* dim_denotation, int64_t dim_value);
  // 80, v1
  OrtStatus* (*GetValue)(const OrtValue* value, int index, OrtAllocator* allocator, OrtValue** out);
  // 81, v1
  OrtStatus* (*GetValueCount)(const OrtValue* value, size_t* out);
  // 82, v1
  OrtStatus* (*CreateValue)(const OrtValue* const* in, size_t num_values, ONNXType value_type, OrtValue** out);
  // 83, v1
  OrtStatus* (*CreateOpaqueValue)(const char* domain_name, const char* type_name, const void* data_container, size_t data_container_size, OrtValue** out);
  // 84, v1
  OrtStatus* (*GetOpaqueValue)(const char* domain_name, const char* type_name, const OrtValue* in, void* data_container, size_t data_container_size);
  // 85, v1
  OrtStatus* (*KernelInfoGetAttribute_float)(const OrtKernelInfo* info, const char* name, float* out);
  // 86, v1
  OrtStatus* (*KernelInfoGetAttribute_int64)(const OrtKernelInfo* info, const char* name, int64_t* out);
  // 87, v1
  OrtStatus* (*KernelInfoGetAttribute_string)(const OrtKernelInfo* info, const char* name, char* out, size_t* size);
  // 88, v1
  OrtStatus* (*KernelContext_GetInputCount)(const OrtKernelContext* context, size_t* out);
  // 89, v1
  OrtStatus* (*KernelContext_GetOutputCount)(const OrtKernelContext* context, size_t* out);
  // 90, v1
  OrtStatus* (*KernelContext_GetInput)(const OrtKernelContext* context, size_t index, const OrtValue** out);
  // 91, v1
  OrtStatus* (*KernelContext_GetOutput)(OrtKernelContext* context, size_t index, const int64_t* dim_values, size_t dim_count, OrtValue** out);
  // 92, v1
  void (*ReleaseEnv)(OrtEnv* input);
  // 93, v1
  void (*ReleaseStatus)(OrtStatus* input);
  // 94, v1
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input);
  // 95, v1
  void (*ReleaseSession)(OrtSession* input);
  // 96, v1
  void (*ReleaseValue)(OrtValue* input);
  // 97, v1
  void (*ReleaseRunOptions)(OrtRunOptions* input);
  // 98, v1
  void (*ReleaseTypeInfo)(OrtTypeInfo* input);
  // 99, v1
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input);
  // 100, v1
  void (*ReleaseSessionOptions)(OrtSessionOptions* input);
  // 101, v1
  void (*ReleaseCustomOpDomain)(OrtCustomOpDomain* input);
  // 102, v2
  OrtStatus* (*GetDenotationFromTypeInfo)(const OrtTypeInfo* type_info, const char** const denotation, size_t* len);
  // 103, v2
  OrtStatus* (*CastTypeInfoToMapTypeInfo)(const OrtTypeInfo* type_info, const OrtMapTypeInfo** out);
  // 104, v2
  OrtStatus* (*CastTypeInfoToSequenceTypeInfo)(const OrtTypeInfo* type_info, const OrtSequenceTypeInfo** out);
  // 105, v2
  OrtStatus* (*GetMapKeyType)(const OrtMapTypeInfo* map_type_info, ONNXTensorElementDataType* out);
  // 106, v2
  OrtStatus* (*GetMapValueType)(const OrtMapTypeInfo* map_type_info, OrtTypeInfo** type_info);
  // 107, v2
  OrtStatus* (*GetSequenceElementType)(const OrtSequenceTypeInfo* sequence_type_info, OrtTypeInfo** type_info);
  // 108, v2
  void (*ReleaseMapTypeInfo)(OrtMapTypeInfo* input);
  // 109, v2
  void (*ReleaseSequenceTypeInfo)(OrtSequenceTypeInfo* input);
  // 110, v2
  OrtStatus* (*SessionEndProfiling)(OrtSession* session, OrtAllocator* allocator, char** out);
  // 111, v2
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession* session, OrtModelMetadata** out);
  // 112, v2
  OrtStatus* (*ModelMetadataGetProducerName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);
  // 113, v2
  OrtStatus* (*ModelMetadataGetGraphName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);
  // 114, v2
  OrtStatus* (*ModelMetadataGetDomain)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);
  // 115, v2
  OrtStatus* (*ModelMetadataGetDescription)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);
  // 116, v2
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, const char* key, char** value);
  // 117, v2
  OrtStatus* (*ModelMetadataGetVersion)(const OrtModelMetadata* model_metadata, int64_t* value);
  // 118, v2
  void (*ReleaseModelMetadata)(OrtModelMetadata* input);
  // 119, v3
  OrtStatus* (*CreateEnvWithGlobalThreadPools)(OrtLoggingLevel log_severity_level, const char* logid, const OrtThreadingOptions* tp_options, OrtEnv** out);
  // 120, v3
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions* options);
  // 121, v3
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out);
  // 122, v3
  void (*ReleaseThreadingOptions)(OrtThreadingOptions* input);
  // 123, v3
  OrtStatus* (*ModelMetadataGetCustomMetadataMapKeys)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char*** keys, int64_t* num_keys);
  // 124, v3
  OrtStatus* (*AddFreeDimensionOverrideByName)(OrtSessionOptions* options, const char* dim_name, int64_t dim_value);
  // 125, v4
  OrtStatus* (*GetAvailableProviders)(char*** out_ptr, int* provider_length);
  // 126, v4
  OrtStatus* (*ReleaseAvailableProviders)(char** ptr, int providers_length);
  // 127, v5
  OrtStatus* (*GetStringTensorElementLength)(const OrtValue* value, size_t index, size_t* out);
  // 128, v5
  OrtStatus* (*GetStringTensorElement)(const OrtValue* value, size_t s_len, size_t index, void* s);
  // 129, v5
  OrtStatus* (*FillStringTensorElement)(OrtValue* value, const char* s, size_t index);
  // 130, v5
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* config_key, const char* config_value);
  // 131, v5
  OrtStatus* (*CreateAllocator)(const OrtSession* session, const OrtMemoryInfo* mem_info, OrtAllocator** out);
  // 132, v5
  void (*ReleaseAllocator)(OrtAllocator* input);
  // 133, v5
  OrtStatus* (*RunWithBinding)(OrtSession* session, const OrtRunOptions* run_options, const OrtIoBinding* binding_ptr);
  // 134, v5
  OrtStatus* (*CreateIoBinding)(OrtSession* session, OrtIoBinding** out);
  // 135, v5
  void (*ReleaseIoBinding)(OrtIoBinding* input);
  // 136, v5
  OrtStatus* (*BindInput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr);
  // 137, v5
  OrtStatus* (*BindOutput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr);
  // 138, v5
  OrtStatus* (*BindOutputToDevice)(OrtIoBinding* binding_ptr, const char* name, const OrtMemoryInfo* mem_info_ptr);
  // 139, v5
  OrtStatus* (*GetBoundOutputNames)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator, char** buffer, size_t** lengths, size_t* count);
  // 140, v5
  OrtStatus* (*GetBoundOutputValues)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator, OrtValue*** output, size_t* output_count);
  // 141, v5
  void (*ClearBoundInputs)(OrtIoBinding* binding_ptr);
  // 142, v5
  void (*ClearBoundOutputs)(OrtIoBinding* binding_ptr);
  // 143, v5
  OrtStatus* (*TensorAt)(OrtValue* value, const int64_t* location_values, size_t location_values_count, void** out);
  // 144, v5
  OrtStatus* (*CreateAndRegisterAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info, const OrtArenaCfg* arena_cfg);
  // 145, v5
  OrtStatus* (*SetLanguageProjection)(const OrtEnv* ort_env, OrtLanguageProjection projection);
  // 146, v5
  OrtStatus* (*SessionGetProfilingStartTimeNs)(const OrtSession* session, uint64_t* out);
  // 147, v5
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions* tp_options, int intra_op_num_threads);
  // 148, v5
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions* tp_options, int inter_op_num_threads);
  // 149, v5
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions* tp_options, int allow_spinning);
  // 150, v6
  OrtStatus* (*AddInitializer)(OrtSessionOptions* options, const char* name, const OrtValue* val);
  // 151, v6
  OrtStatus* (*CreateEnvWithCustomLoggerAndGlobalThreadPools)(OrtLoggingFunction logging_function, void* logger_param, OrtLoggingLevel log_severity_level, const char* logid, const OrtThreadingOptions* tp_options, OrtEnv** out);
  // 152, v6
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA)(OrtSessionOptions* options, const OrtCUDAProviderOptions* cuda_options);
  // 153, v6
  OrtStatus* (*SessionOptionsAppendExecutionProvider_ROCM)(OrtSessionOptions* options, const OrtROCMProviderOptions* rocm_options);
  // 154, v6
  OrtStatus* (*SessionOptionsAppendExecutionProvider_OpenVINO)(OrtSessionOptions* options, const OrtOpenVINOProviderOptions* provider_options);
  // 155, v6
  OrtStatus* (*SetGlobalDenormalAsZero)(OrtThreadingOptions* tp_options);
  // 156, v6; deprecated in favour of CreateArenaCfgV2
  OrtStatus* (*CreateArenaCfg)(size_t max_mem, int arena_extend_strategy, int initial_chunk_size_bytes, int max_dead_bytes_per_chunk, OrtArenaCfg** out);
  // 157, v6
  void (*ReleaseArenaCfg)(OrtArenaCfg* input);
  // 158, v7
  OrtStatus* (*ModelMetadataGetGraphDescription)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);
  // 159, v7
  OrtStatus* (*SessionOptionsAppendExecutionProvider_TensorRT)(OrtSessionOptions* options, const OrtTensorRTProviderOptions* tensorrt_options);
  // 160, v7
  OrtStatus* (*SetCurrentGpuDeviceId)(int device_id);
  // 161, v7
  OrtStatus* (*GetCurrentGpuDeviceId)(int* device_id);
  // 162, v8
  OrtStatus* (*KernelInfoGetAttributeArray_float)(const OrtKernelInfo* info, const char* name, float* out, size_t* size);
  // 163, v8
  OrtStatus* (*KernelInfoGetAttributeArray_int64)(const OrtKernelInfo* info, const char* name, int64_t* out, size_t* size);
  // 164, v8
  OrtStatus* (*CreateArenaCfgV2)(const char* const* arena_config_keys, const size_t* arena_config_values, size_t num_keys, OrtArenaCfg** out);
  // 165, v8
  OrtStatus* (*AddRunConfigEntry)(OrtRunOptions* options, const char* config_key, const char* config_value);
  // 166, v8
  OrtStatus* (*CreatePrepackedWeightsContainer)(OrtPrepackedWeightsContainer** out);
  // 167, v8
  void (*ReleasePrepackedWeightsContainer)(OrtPrepackedWeightsContainer* input);
  // 168, v8
  OrtStatus* (*CreateSessionWithPrepackedWeightsContainer)(const OrtEnv* env, const ORTCHAR_T* model_path, const OrtSessionOptions* options, OrtPrepackedWeightsContainer* prepacked_weights_container, OrtSession** out);
  // 169, v8
  OrtStatus* (*CreateSessionFromArrayWithPrepackedWeightsContainer)(const OrtEnv* env, const void* model_data, size_t model_data_length, const OrtSessionOptions* options, OrtPrepackedWeightsContainer* prepacked_weights_container, OrtSession** out);
  // 170, v9
  OrtStatus* (*SessionOptionsAppendExecutionProvider_TensorRT_V2)(OrtSessionOptions* options, const OrtTensorRTProviderOptionsV2* tensorrt_options);
  // 171, v9
  OrtStatus* (*CreateTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2** out);
  // 172, v9
  OrtStatus* (*UpdateTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2* tensorrt_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 173, v9
  OrtStatus* (*GetTensorRTProviderOptionsAsString)(const OrtTensorRTProviderOptionsV2* tensorrt_options, OrtAllocator* allocator, char** ptr);
  // 174, v9
  void (*ReleaseTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2* input);
  // 175, v9
  OrtStatus* (*EnableOrtCustomOps)(OrtSessionOptions* options);
  // 176, v9
  OrtStatus* (*RegisterAllocator)(OrtEnv* env, OrtAllocator* allocator);
  // 177, v9
  OrtStatus* (*UnregisterAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info);
  // 178, v9
  OrtStatus* (*IsSparseTensor)(const OrtValue* value, int* out);
  // 179, v9
  OrtStatus* (*CreateSparseTensorAsOrtValue)(OrtAllocator* allocator, const int64_t* dense_shape, size_t dense_shape_len, ONNXTensorElementDataType type, OrtValue** out);
  // 180, v9
  OrtStatus* (*FillSparseTensorCoo)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* indices_data, size_t indices_num);
  // 181, v9
  OrtStatus* (*FillSparseTensorCsr)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* inner_indices_data, size_t inner_indices_num, const int64_t* outer_indices_data, size_t outer_indices_num);
  // 182, v9
  OrtStatus* (*FillSparseTensorBlockSparse)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* indices_shape_data, size_t indices_shape_len, const int32_t* indices_data);
  // 183, v9
  OrtStatus* (*CreateSparseTensorWithValuesAsOrtValue)(const OrtMemoryInfo* info, void* p_data, const int64_t* dense_shape, size_t dense_shape_len, const int64_t* values_shape, size_t values_shape_len, ONNXTensorElementDataType type, OrtValue** out);
  // 184, v9
  OrtStatus* (*UseCooIndices)(OrtValue* ort_value, int64_t* indices_data, size_t indices_num);
  // 185, v9
  OrtStatus* (*UseCsrIndices)(OrtValue* ort_value, int64_t* inner_data, size_t inner_num, int64_t* outer_data, size_t outer_num);
  // 186, v9
  OrtStatus* (*UseBlockSparseIndices)(OrtValue* ort_value, const int64_t* indices_shape, size_t indices_shape_len, int32_t* indices_data);
  // 187, v9
  OrtStatus* (*GetSparseTensorFormat)(const OrtValue* ort_value, OrtSparseFormat* out);
  // 188, v9
  OrtStatus* (*GetSparseTensorValuesTypeAndShape)(const OrtValue* ort_value, OrtTensorTypeAndShapeInfo** out);
  // 189, v9
  OrtStatus* (*GetSparseTensorValues)(const OrtValue* ort_value, const void** out);
  // 190, v9
  OrtStatus* (*GetSparseTensorIndicesTypeShape)(const OrtValue* ort_value, OrtSparseIndicesFormat indices_format, OrtTensorTypeAndShapeInfo** out);
  // 191, v9
  OrtStatus* (*GetSparseTensorIndices)(const OrtValue* ort_value, OrtSparseIndicesFormat indices_format, size_t* num_indices, const void** indices);
  // 192, v10
  OrtStatus* (*HasValue)(const OrtValue* value, int* out);
  // 193, v10
  OrtStatus* (*KernelContext_GetGPUComputeStream)(const OrtKernelContext* context, void** out);
  // 194, v10
  OrtStatus* (*GetTensorMemoryInfo)(const OrtValue* value, const OrtMemoryInfo** mem_info);
  // 195, v10
  OrtStatus* (*GetExecutionProviderApi)(const char* provider_name, uint32_t version, const void** provider_api);
  // 196, v10
  OrtStatus* (*SessionOptionsSetCustomCreateThreadFn)(OrtSessionOptions* options, OrtCustomCreateThreadFn ort_custom_create_thread_fn);
  // 197, v10
  OrtStatus* (*SessionOptionsSetCustomThreadCreationOptions)(OrtSessionOptions* options, void* ort_custom_thread_creation_options);
  // 198, v10
  OrtStatus* (*SessionOptionsSetCustomJoinThreadFn)(OrtSessionOptions* options, OrtCustomJoinThreadFn ort_custom_join_thread_fn);
  // 199, v10
  OrtStatus* (*SetGlobalCustomCreateThreadFn)(OrtThreadingOptions* tp_options, OrtCustomCreateThreadFn ort_custom_create_thread_fn);
  // 200, v10
  OrtStatus* (*SetGlobalCustomThreadCreationOptions)(OrtThreadingOptions* tp_options, void* ort_custom_thread_creation_options);
  // 201, v10
  OrtStatus* (*SetGlobalCustomJoinThreadFn)(OrtThreadingOptions* tp_options, OrtCustomJoinThreadFn ort_custom_join_thread_fn);
  // 202, v10
  OrtStatus* (*SynchronizeBoundInputs)(OrtIoBinding* binding_ptr);
  // 203, v10
  OrtStatus* (*SynchronizeBoundOutputs)(OrtIoBinding* binding_ptr);
  // 204, v11
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA_V2)(OrtSessionOptions* options, const OrtCUDAProviderOptionsV2* cuda_options);
  // 205, v11
  OrtStatus* (*CreateCUDAProviderOptions)(OrtCUDAProviderOptionsV2** out);
  // 206, v11
  OrtStatus* (*UpdateCUDAProviderOptions)(OrtCUDAProviderOptionsV2* cuda_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 207, v11
  OrtStatus* (*GetCUDAProviderOptionsAsString)(const OrtCUDAProviderOptionsV2* cuda_options, OrtAllocator* allocator, char** ptr);
  // 208, v11
  void (*ReleaseCUDAProviderOptions)(OrtCUDAProviderOptionsV2* input);
  // 209, v11
  OrtStatus* (*SessionOptionsAppendExecutionProvider_MIGraphX)(OrtSessionOptions* options, const OrtMIGraphXProviderOptions* migraphx_options);
  // 210, v12
  OrtStatus* (*AddExternalInitializers)(OrtSessionOptions* options, const char* const* initializer_names, const OrtValue* const* initializers, size_t num_initializers);
  // 211, v12
  OrtStatus* (*CreateOpAttr)(const char* name, const void* data, int len, OrtOpAttrType type, OrtOpAttr** op_attr);
  // 212, v12
  void (*ReleaseOpAttr)(OrtOpAttr* input);
  // 213, v12
  OrtStatus* (*CreateOp)(const OrtKernelInfo* info, const char* op_name, const char* domain, int version, const char** type_constraint_names, const ONNXTensorElementDataType* type_constraint_values, int type_constraint_count, const OrtOpAttr* const* attr_values, int attr_count, int input_count, int output_count, OrtOp** ort_op);
  // 214, v12
  OrtStatus* (*InvokeOp)(const OrtKernelContext* context, const OrtOp* ort_op, const OrtValue* const* input_values, int input_count, OrtValue* const* output_values, int output_count);
  // 215, v12
  void (*ReleaseOp)(OrtOp* input);
  // 216, v12
  OrtStatus* (*SessionOptionsAppendExecutionProvider)(OrtSessionOptions* options, const char* provider_name, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 217, v12
  OrtStatus* (*CopyKernelInfo)(const OrtKernelInfo* info, OrtKernelInfo** info_copy);
  // 218, v12
  void (*ReleaseKernelInfo)(OrtKernelInfo* input);
  // 219, v13
  const OrtTrainingApi* (*GetTrainingApi)(uint32_t version);
  // 220, v13
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CANN)(OrtSessionOptions* options, const OrtCANNProviderOptions* cann_options);
  // 221, v13
  OrtStatus* (*CreateCANNProviderOptions)(OrtCANNProviderOptions** out);
  // 222, v13
  OrtStatus* (*UpdateCANNProviderOptions)(OrtCANNProviderOptions* cann_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 223, v13
  OrtStatus* (*GetCANNProviderOptionsAsString)(const OrtCANNProviderOptions* cann_options, OrtAllocator* allocator, char** ptr);
  // 224, v13
  void (*ReleaseCANNProviderOptions)(OrtCANNProviderOptions* input);
  // 225, v14
  void (*MemoryInfoGetDeviceType)(const OrtMemoryInfo* ptr, OrtMemoryInfoDeviceType* out);
  // 226, v14
  OrtStatus* (*UpdateEnvWithCustomLogLevel)(OrtEnv* ort_env, OrtLoggingLevel log_severity_level);
  // 227, v14
  OrtStatus* (*SetGlobalIntraOpThreadAffinity)(OrtThreadingOptions* tp_options, const char* affinity_string);
  // 228, v14
  OrtStatus* (*RegisterCustomOpsLibrary_V2)(OrtSessionOptions* options, const ORTCHAR_T* library_name);
  // 229, v14
  OrtStatus* (*RegisterCustomOpsUsingFunction)(OrtSessionOptions* options, const char* registration_func_name);
  // 230, v14
  OrtStatus* (*KernelInfo_GetInputCount)(const OrtKernelInfo* info, size_t* out);
  // 231, v14
  OrtStatus* (*KernelInfo_GetOutputCount)(const OrtKernelInfo* info, size_t* out);
  // 232, v14
  OrtStatus* (*KernelInfo_GetInputName)(const OrtKernelInfo* info, size_t index, char* out, size_t* size);
  // 233, v14
  OrtStatus* (*KernelInfo_GetOutputName)(const OrtKernelInfo* info, size_t index, char* out, size_t* size);
  // 234, v14
  OrtStatus* (*KernelInfo_GetInputTypeInfo)(const OrtKernelInfo* info, size_t index, OrtTypeInfo** type_info);
  // 235, v14
  OrtStatus* (*KernelInfo_GetOutputTypeInfo)(const OrtKernelInfo* info, size_t index, OrtTypeInfo** type_info);
  // 236, v14
  OrtStatus* (*KernelInfoGetAttribute_tensor)(const OrtKernelInfo* info, const char* name, OrtAllocator* allocator, OrtValue** out);
  // 237, v14
  OrtStatus* (*HasSessionConfigEntry)(const OrtSessionOptions* options, const char* config_key, int* out);
  // 238, v14
  OrtStatus* (*GetSessionConfigEntry)(const OrtSessionOptions* options, const char* config_key, char* config_value, size_t* size);
  // 239, v15
  OrtStatus* (*SessionOptionsAppendExecutionProvider_Dnnl)(OrtSessionOptions* options, const OrtDnnlProviderOptions* dnnl_options);
  // 240, v15
  OrtStatus* (*CreateDnnlProviderOptions)(OrtDnnlProviderOptions** out);
  // 241, v15
  OrtStatus* (*UpdateDnnlProviderOptions)(OrtDnnlProviderOptions* dnnl_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 242, v15
  OrtStatus* (*GetDnnlProviderOptionsAsString)(const OrtDnnlProviderOptions* dnnl_options, OrtAllocator* allocator, char** ptr);
  // 243, v15
  void (*ReleaseDnnlProviderOptions)(OrtDnnlProviderOptions* input);
  // 244, v15
  OrtStatus* (*KernelInfo_GetNodeName)(const OrtKernelInfo* info, char* out, size_t* size);
  // 245, v15
  OrtStatus* (*KernelInfo_GetLogger)(const OrtKernelInfo* info, const OrtLogger** logger);
  // 246, v15
  OrtStatus* (*KernelContext_GetLogger)(const OrtKernelContext* context, const OrtLogger** logger);
  // 247, v15
  OrtStatus* (*Logger_LogMessage)(const OrtLogger* logger, OrtLoggingLevel log_severity_level, const char* message, const ORTCHAR_T* file_path, int line_number, const char* func_name);
  // 248, v15
  OrtStatus* (*Logger_GetLoggingSeverityLevel)(const OrtLogger* logger, OrtLoggingLevel* out);
  // 249, v15
  OrtStatus* (*KernelInfoGetConstantInput_tensor)(const OrtKernelInfo* info, size_t index, int* is_constant, const OrtValue** out);
  // 250, v15
  OrtStatus* (*CastTypeInfoToOptionalTypeInfo)(const OrtTypeInfo* type_info, const OrtOptionalTypeInfo** out);
  // 251, v15
  OrtStatus* (*GetOptionalContainedTypeInfo)(const OrtOptionalTypeInfo* optional_type_info, OrtTypeInfo** out);
  // 252, v15
  OrtStatus* (*GetResizedStringTensorElementBuffer)(OrtValue* value, size_t index, size_t length_in_bytes, char** buffer);
  // 253, v15
  OrtStatus* (*KernelContext_GetAllocator)(const OrtKernelContext* context, const OrtMemoryInfo* mem_info, OrtAllocator** out);
  // 254, v15
  const char* (*GetBuildInfoString)(void);
  // 255, v16
  OrtStatus* (*CreateROCMProviderOptions)(OrtROCMProviderOptions** out);
  // 256, v16
  OrtStatus* (*UpdateROCMProviderOptions)(OrtROCMProviderOptions* rocm_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 257, v16
  OrtStatus* (*GetROCMProviderOptionsAsString)(const OrtROCMProviderOptions* rocm_options, OrtAllocator* allocator, char** ptr);
  // 258, v16
  void (*ReleaseROCMProviderOptions)(OrtROCMProviderOptions* input);
  // 259, v16
  OrtStatus* (*CreateAndRegisterAllocatorV2)(OrtEnv* env, const char* provider_type, const OrtMemoryInfo* mem_info, const OrtArenaCfg* arena_cfg, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 260, v16
  OrtStatus* (*RunAsync)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names, const OrtValue* const* input, size_t input_len, const char* const* output_names, size_t output_names_len, OrtValue** output, RunAsyncCallbackFn run_async_callback, void* user_data);
  // 261, v16
  OrtStatus* (*UpdateTensorRTProviderOptionsWithValue)(OrtTensorRTProviderOptionsV2* tensorrt_options, const char* key, void* value);
  // 262, v16
  OrtStatus* (*GetTensorRTProviderOptionsByName)(const OrtTensorRTProviderOptionsV2* tensorrt_options, const char* key, void** ptr);
  // 263, v16
  OrtStatus* (*UpdateCUDAProviderOptionsWithValue)(OrtCUDAProviderOptionsV2* cuda_options, const char* key, void* value);
  // 264, v16
  OrtStatus* (*GetCUDAProviderOptionsByName)(const OrtCUDAProviderOptionsV2* cuda_options, const char* key, void** ptr);
  // 265, v16
  OrtStatus* (*KernelContext_GetResource)(const OrtKernelContext* context, int resource_version, int resource_id, void** resource);
  // 266, v17
  OrtStatus* (*SetUserLoggingFunction)(OrtSessionOptions* options, OrtLoggingFunction user_logging_function, void* user_logging_param);
  // 267, v17
  OrtStatus* (*ShapeInferContext_GetInputCount)(const OrtShapeInferContext* context, size_t* out);
  // 268, v17
  OrtStatus* (*ShapeInferContext_GetInputTypeShape)(const OrtShapeInferContext* context, size_t index, OrtTensorTypeAndShapeInfo** info);
  // 269, v17
  OrtStatus* (*ShapeInferContext_GetAttribute)(const OrtShapeInferContext* context, const char* attr_name, const OrtOpAttr** attr);
  // 270, v17
  OrtStatus* (*ShapeInferContext_SetOutputTypeShape)(const OrtShapeInferContext* context, size_t index, const OrtTensorTypeAndShapeInfo* info);
  // 271, v17
  OrtStatus* (*SetSymbolicDimensions)(OrtTensorTypeAndShapeInfo* info, const char* dim_params[], size_t dim_params_length);
  // 272, v17
  OrtStatus* (*ReadOpAttr)(const OrtOpAttr* op_attr, OrtOpAttrType type, void* data, size_t len, size_t* out);
  // 273, v17
  OrtStatus* (*SetDeterministicCompute)(OrtSessionOptions* options, bool value);
  // 274, v17
  OrtStatus* (*KernelContext_ParallelFor)(const OrtKernelContext* context, void (*fn)(void*, size_t), size_t total, size_t num_batch, void* usr_data);
  // 275, v17
  OrtStatus* (*SessionOptionsAppendExecutionProvider_OpenVINO_V2)(OrtSessionOptions* options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 276, v18
  OrtStatus* (*SessionOptionsAppendExecutionProvider_VitisAI)(OrtSessionOptions* options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);
  // 277, v18
  OrtStatus* (*KernelContext_GetScratchBuffer)(const OrtKernelContext* context, const OrtMemoryInfo* mem_info, size_t count_or_bytes, void** out);
  // 278, v18
  OrtStatus* (*KernelInfoGetAllocator)(const OrtKernelInfo* info, OrtMemType mem_type, OrtAllocator** out);
  // 279, v18
  OrtStatus* (*AddExternalInitializersFromFilesInMemory)(OrtSessionOptions* options, const ORTCHAR_T* const* external_initializer_file_names, char* const* external_initializer_file_buffer_array, const size_t* external_initializer_file_lengths, size_t num_external_initializer_files);
  // 280, v20
  OrtStatus* (*CreateLoraAdapter)(const ORTCHAR_T* adapter_file_path, OrtAllocator* allocator, OrtLoraAdapter** out);
  // 281, v20
  OrtStatus* (*CreateLoraAdapterFromArray)(const void* bytes, size_t num_bytes, OrtAllocator* allocator, OrtLoraAdapter** out);
  // 282, v20
  void (*ReleaseLoraAdapter)(OrtLoraAdapter* input);
  // 283, v20
  OrtStatus* (*RunOptionsAddActiveLoraAdapter)(OrtRunOptions* options, const OrtLoraAdapter* adapter);
  // 284, v20
  OrtStatus* (*SetEpDynamicOptions)(OrtSession* sess, const char* const* keys, const char* const* values, size_t kv_len);
  // 285, v22
  void (*ReleaseValueInfo)(OrtValueInfo* input);
  // 286, v22
  void (*ReleaseNode)(OrtNode* input);
  // 287, v22
  void (*ReleaseGraph)(OrtGraph* input);
  // 288, v22
  void (*ReleaseModel)(OrtModel* input);
  // 289, v22
  OrtStatus* (*GetValueInfoName)(const OrtValueInfo* value_info, const char** name);
  // 290, v22
  OrtStatus* (*GetValueInfoTypeInfo)(const OrtValueInfo* value_info, const OrtTypeInfo** type_info);
  // 291, v22
  const OrtModelEditorApi* (*GetModelEditorApi)(void);
  // 292, v22
  OrtStatus* (*CreateTensorWithDataAndDeleterAsOrtValue)(OrtAllocator* deleter, void* p_data, size_t p_data_len, const int64_t* shape, size_t shape_len, ONNXTensorElementDataType type, OrtValue** out);
  // 293, v22
  OrtStatus* (*SessionOptionsSetLoadCancellationFlag)(OrtSessionOptions* options, bool cancel);
  // 294, v22
  const OrtCompileApi* (*GetCompileApi)(void);
  // 295, v22
  void (*CreateKeyValuePairs)(OrtKeyValuePairs** out);
  // 296, v22
  void (*AddKeyValuePair)(OrtKeyValuePairs* kvps, const char* key, const char* value);
  // 297, v22
  const char* (*GetKeyValue)(const OrtKeyValuePairs* kvps, const char* key);
  // 298, v22
  void (*GetKeyValuePairs)(const OrtKeyValuePairs* kvps, const char* const** keys, const char* const** values, size_t* num_entries);
  // 299, v22
  void (*RemoveKeyValuePair)(OrtKeyValuePairs* kvps, const char* key);
  // 300, v22
  void (*ReleaseKeyValuePairs)(OrtKeyValuePairs* input);
  // 301, v22
  OrtStatus* (*RegisterExecutionProviderLibrary)(OrtEnv* env, const char* registration_name, const ORTCHAR_T* path);
  // 302, v22
  OrtStatus* (*UnregisterExecutionProviderLibrary)(OrtEnv* env, const char* registration_name);
  // 303, v22
  OrtStatus* (*GetEpDevices)(const OrtEnv* env, const OrtEpDevice* const** ep_devices, size_t* num_ep_devices);
  // 304, v22
  OrtStatus* (*SessionOptionsAppendExecutionProvider_V2)(OrtSessionOptions* session_options, OrtEnv* env, const OrtEpDevice* const* ep_devices, size_t num_ep_devices, const char* const* ep_option_keys, const char* const* ep_option_vals, size_t num_ep_options);
  // 305, v22
  OrtStatus* (*SessionOptionsSetEpSelectionPolicy)(OrtSessionOptions* session_options, OrtExecutionProviderDevicePolicy policy);
  // 306, v22
  OrtStatus* (*SessionOptionsSetEpSelectionPolicyDelegate)(OrtSessionOptions* session_options, EpSelectionDelegate delegate, void* delegate_state);
  // 307, v22
  OrtHardwareDeviceType (*HardwareDevice_Type)(const OrtHardwareDevice* device);
  // 308, v22
  uint32_t (*HardwareDevice_VendorId)(const OrtHardwareDevice* device);
  // 309, v22
  const char* (*HardwareDevice_Vendor)(const OrtHardwareDevice* device);
  // 310, v22
  uint32_t (*HardwareDevice_DeviceId)(const OrtHardwareDevice* device);
  // 311, v22
  const OrtKeyValuePairs* (*HardwareDevice_Metadata)(const OrtHardwareDevice* device);
  // 312, v22
  const char* (*EpDevice_EpName)(const OrtEpDevice* ep_device);
  // 313, v22
  const char* (*EpDevice_EpVendor)(const OrtEpDevice* ep_device);
  // 314, v22
  const OrtKeyValuePairs* (*EpDevice_EpMetadata)(const OrtEpDevice* ep_device);
  // 315, v22
  const OrtKeyValuePairs* (*EpDevice_EpOptions)(const OrtEpDevice* ep_device);
  // 316, v22
  const OrtHardwareDevice* (*EpDevice_Device)(const OrtEpDevice* ep_device);
  // 317, v22
  const OrtEpApi* (*GetEpApi)(void);
  // 318, v23
  OrtStatus* (*GetTensorSizeInBytes)(const OrtValue* ort_value, size_t* size);
  // 319, v23
  OrtStatus* (*AllocatorGetStats)(const OrtAllocator* ort_allocator, OrtKeyValuePairs** out);
  // 320, v23
  OrtStatus* (*CreateMemoryInfo_V2)(const char* name, OrtMemoryInfoDeviceType device_type, uint32_t vendor_id, int32_t device_id, OrtDeviceMemoryType mem_type, size_t alignment, OrtAllocatorType allocator_type, OrtMemoryInfo** out);
  // 321, v23
  OrtDeviceMemoryType (*MemoryInfoGetDeviceMemType)(const OrtMemoryInfo* ptr);
  // 322, v23
  uint32_t (*MemoryInfoGetVendorId)(const OrtMemoryInfo* ptr);
  // 323, v23
  OrtStatus* (*ValueInfo_GetValueProducer)(const OrtValueInfo* value_info, const OrtNode** producer_node, size_t* producer_output_index);
  // 324, v23
  OrtStatus* (*ValueInfo_GetValueNumConsumers)(const OrtValueInfo* value_info, size_t* num_consumers);
  // 325, v23
  OrtStatus* (*ValueInfo_GetValueConsumers)(const OrtValueInfo* value_info, const OrtNode** nodes, int64_t* input_indices, size_t num_consumers);
  // 326, v23
  OrtStatus* (*ValueInfo_GetInitializerValue)(const OrtValueInfo* value_info, const OrtValue** initializer_value);
  // 327, v23
  OrtStatus* (*ValueInfo_GetExternalInitializerInfo)(const OrtValueInfo* value_info, OrtExternalInitializerInfo** info);
  // 328, v23
  OrtStatus* (*ValueInfo_IsRequiredGraphInput)(const OrtValueInfo* value_info, bool* is_required_graph_input);
  // 329, v23
  OrtStatus* (*ValueInfo_IsOptionalGraphInput)(const OrtValueInfo* value_info, bool* is_optional_graph_input);
  // 330, v23
  OrtStatus* (*ValueInfo_IsGraphOutput)(const OrtValueInfo* value_info, bool* is_graph_output);
  // 331, v23
  OrtStatus* (*ValueInfo_IsConstantInitializer)(const OrtValueInfo* value_info, bool* is_constant_initializer);
  // 332, v23
  OrtStatus* (*ValueInfo_IsFromOuterScope)(const OrtValueInfo* value_info, bool* is_from_outer_scope);
  // 333, v23
  OrtStatus* (*Graph_GetName)(const OrtGraph* graph, const char** graph_name);
  // 334, v23
  OrtStatus* (*Graph_GetModelPath)(const OrtGraph* graph, const ORTCHAR_T** model_path);
  // 335, v23
  OrtStatus* (*Graph_GetOnnxIRVersion)(const OrtGraph* graph, int64_t* onnx_ir_version);
  // 336, v23
  OrtStatus* (*Graph_GetNumOperatorSets)(const OrtGraph* graph, size_t* num_operator_sets);
  // 337, v23
  OrtStatus* (*Graph_GetOperatorSets)(const OrtGraph* graph, const char** domains, int64_t* opset_versions, size_t num_operator_sets);
  // 338, v23
  OrtStatus* (*Graph_GetNumInputs)(const OrtGraph* graph, size_t* num_inputs);
  // 339, v23
  OrtStatus* (*Graph_GetInputs)(const OrtGraph* graph, const OrtValueInfo** inputs, size_t num_inputs);
  // 340, v23
  OrtStatus* (*Graph_GetNumOutputs)(const OrtGraph* graph, size_t* num_outputs);
  // 341, v23
  OrtStatus* (*Graph_GetOutputs)(const OrtGraph* graph, const OrtValueInfo** outputs, size_t num_outputs);
  // 342, v23
  OrtStatus* (*Graph_GetNumInitializers)(const OrtGraph* graph, size_t* num_initializers);
  // 343, v23
  OrtStatus* (*Graph_GetInitializers)(const OrtGraph* graph, const OrtValueInfo** initializers, size_t num_initializers);
  // 344, v23
  OrtStatus* (*Graph_GetNumNodes)(const OrtGraph* graph, size_t* num_nodes);
  // 345, v23
  OrtStatus* (*Graph_GetNodes)(const OrtGraph* graph, const OrtNode** nodes, size_t num_nodes);
  // 346, v23
  OrtStatus* (*Graph_GetParentNode)(const OrtGraph* graph, const OrtNode** node);
  // 347, v23
  OrtStatus* (*Graph_GetGraphView)(const OrtGraph* src_graph, const OrtNode** nodes, size_t num_nodes, OrtGraph** dst_graph);
  // 348, v23
  OrtStatus* (*Node_GetId)(const OrtNode* node, size_t* node_id);
  // 349, v23
  OrtStatus* (*Node_GetName)(const OrtNode* node, const char** node_name);
  // 350, v23
  OrtStatus* (*Node_GetOperatorType)(const OrtNode* node, const char** operator_type);
  // 351, v23
  OrtStatus* (*Node_GetDomain)(const OrtNode* node, const char** domain_name);
  // 352, v23
  OrtStatus* (*Node_GetSinceVersion)(const OrtNode* node, int* since_version);
  // 353, v23
  OrtStatus* (*Node_GetNumInputs)(const OrtNode* node, size_t* num_inputs);
  // 354, v23
  OrtStatus* (*Node_GetInputs)(const OrtNode* node, const OrtValueInfo** inputs, size_t num_inputs);
  // 355, v23
  OrtStatus* (*Node_GetNumOutputs)(const OrtNode* node, size_t* num_outputs);
  // 356, v23
  OrtStatus* (*Node_GetOutputs)(const OrtNode* node, const OrtValueInfo** outputs, size_t num_outputs);
  // 357, v23
  OrtStatus* (*Node_GetNumImplicitInputs)(const OrtNode* node, size_t* num_implicit_inputs);
  // 358, v23
  OrtStatus* (*Node_GetImplicitInputs)(const OrtNode* node, const OrtValueInfo** implicit_inputs, size_t num_implicit_inputs);
  // 359, v23
  OrtStatus* (*Node_GetNumAttributes)(const OrtNode* node, size_t* num_attributes);
  // 360, v23
  OrtStatus* (*Node_GetAttributes)(const OrtNode* node, const OrtOpAttr** attributes, size_t num_attributes);
  // 361, v23
  OrtStatus* (*Node_GetAttributeByName)(const OrtNode* node, const char* attribute_name, const OrtOpAttr** attribute);
  // 362, v23
  OrtStatus* (*OpAttr_GetTensorAttributeAsOrtValue)(const OrtOpAttr* attribute, OrtValue** attr_tensor);
  // 363, v23
  OrtStatus* (*OpAttr_GetType)(const OrtOpAttr* attribute, OrtOpAttrType* type);
  // 364, v23
  OrtStatus* (*OpAttr_GetName)(const OrtOpAttr* attribute, const char** name);
  // 365, v23
  OrtStatus* (*Node_GetNumSubgraphs)(const OrtNode* node, size_t* num_subgraphs);
  // 366, v23
  OrtStatus* (*Node_GetSubgraphs)(const OrtNode* node, const OrtGraph** subgraphs, size_t num_subgraphs, const char** attribute_names);
  // 367, v23
  OrtStatus* (*Node_GetGraph)(const OrtNode* node, const OrtGraph** graph);
  // 368, v23
  OrtStatus* (*Node_GetEpName)(const OrtNode* node, const char** out);
  // 369, v23
  void (*ReleaseExternalInitializerInfo)(OrtExternalInitializerInfo* input);
  // 370, v23
  const ORTCHAR_T* (*ExternalInitializerInfo_GetFilePath)(const OrtExternalInitializerInfo* info);
  // 371, v23
  int64_t (*ExternalInitializerInfo_GetFileOffset)(const OrtExternalInitializerInfo* info);
  // 372, v23
  size_t (*ExternalInitializerInfo_GetByteSize)(const OrtExternalInitializerInfo* info);
  // 373, v23
  const char* (*GetRunConfigEntry)(const OrtRunOptions* options, const char* config_key);
  // 374, v23
  const OrtMemoryInfo* (*EpDevice_MemoryInfo)(const OrtEpDevice* ep_device, OrtDeviceMemoryType memory_type);
  // 375, v23
  OrtStatus* (*CreateSharedAllocator)(OrtEnv* env, const OrtEpDevice* ep_device, OrtDeviceMemoryType mem_type, OrtAllocatorType allocator_type, const OrtKeyValuePairs* allocator_options, OrtAllocator** allocator);
  // 376, v23
  OrtStatus* (*GetSharedAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info, OrtAllocator** allocator);
  // 377, v23
  OrtStatus* (*ReleaseSharedAllocator)(OrtEnv* env, const OrtEpDevice* ep_device, OrtDeviceMemoryType mem_type);
  // 378, v23
  OrtStatus* (*GetTensorData)(const OrtValue* value, const void** out);
  // 379, v23
  OrtStatus* (*GetSessionOptionsConfigEntries)(const OrtSessionOptions* options, OrtKeyValuePairs** out);
  // 380, v23
  OrtStatus* (*SessionGetMemoryInfoForInputs)(const OrtSession* session, const OrtMemoryInfo** inputs_memory_info, size_t num_inputs);
  // 381, v23
  OrtStatus* (*SessionGetMemoryInfoForOutputs)(const OrtSession* session, const OrtMemoryInfo** outputs_memory_info, size_t num_outputs);
  // 382, v23
  OrtStatus* (*SessionGetEpDeviceForInputs)(const OrtSession* session, const OrtEpDevice** inputs_ep_devices, size_t num_inputs);
  // 383, v23
  OrtStatus* (*CreateSyncStreamForEpDevice)(const OrtEpDevice* ep_device, const OrtKeyValuePairs* stream_options, OrtSyncStream** stream);
  // 384, v23
  void* (*SyncStream_GetHandle)(OrtSyncStream* stream);
  // 385, v23
  void (*ReleaseSyncStream)(OrtSyncStream* input);
  // 386, v23
  OrtStatus* (*CopyTensors)(const OrtEnv* env, const OrtValue* const* src_tensors, OrtValue* const* dst_tensors, OrtSyncStream* stream, size_t num_tensors);
  // 387, v23
  OrtStatus* (*Graph_GetModelMetadata)(const OrtGraph* graph, OrtModelMetadata** out);
  // 388, v23
  OrtStatus* (*GetModelCompatibilityForEpDevices)(const OrtEpDevice* const* ep_devices, size_t num_ep_devices, const char* compatibility_info, OrtCompiledModelCompatibility* out_status);
  // 389, v23
  OrtStatus* (*CreateExternalInitializerInfo)(const ORTCHAR_T* filepath, int64_t file_offset, size_t byte_size, OrtExternalInitializerInfo** out);
  // 390, v24
  bool (*TensorTypeAndShape_HasShape)(const OrtTensorTypeAndShapeInfo* info);
  // 391, v24
  OrtStatus* (*KernelInfo_GetConfigEntries)(const OrtKernelInfo* info, OrtKeyValuePairs** out);
  // 392, v24
  OrtStatus* (*KernelInfo_GetOperatorDomain)(const OrtKernelInfo* info, char* out, size_t* size);
  // 393, v24
  OrtStatus* (*KernelInfo_GetOperatorType)(const OrtKernelInfo* info, char* out, size_t* size);
  // 394, v24
  OrtStatus* (*KernelInfo_GetOperatorSinceVersion)(const OrtKernelInfo* info, int* since_version);
  // 395, v24
  const OrtInteropApi* (*GetInteropApi)(void);
  // 396, v24
  OrtStatus* (*SessionGetEpDeviceForOutputs)(const OrtSession* session, const OrtEpDevice** outputs_ep_devices, size_t num_outputs);
  // 397, v24
  OrtStatus* (*GetNumHardwareDevices)(const OrtEnv* env, size_t* num_devices);
  // 398, v24
  OrtStatus* (*GetHardwareDevices)(const OrtEnv* env, const OrtHardwareDevice** devices, size_t num_devices);
  // 399, v24
  OrtStatus* (*GetHardwareDeviceEpIncompatibilityDetails)(const OrtEnv* env, const char* ep_name, const OrtHardwareDevice* hw, OrtDeviceEpIncompatibilityDetails** details);
  // 400, v24
  OrtStatus* (*DeviceEpIncompatibilityDetails_GetReasonsBitmask)(const OrtDeviceEpIncompatibilityDetails* details, uint32_t* reasons_bitmask);
  // 401, v24
  OrtStatus* (*DeviceEpIncompatibilityDetails_GetNotes)(const OrtDeviceEpIncompatibilityDetails* details, const char** notes);
  // 402, v24
  OrtStatus* (*DeviceEpIncompatibilityDetails_GetErrorCode)(const OrtDeviceEpIncompatibilityDetails* details, int32_t* error_code);
  // 403, v24
  void (*ReleaseDeviceEpIncompatibilityDetails)(OrtDeviceEpIncompatibilityDetails* input);
  // 404, v24
  OrtStatus* (*GetCompatibilityInfoFromModel)(const ORTCHAR_T* model_path, const char* ep_type, OrtAllocator* allocator, char** compatibility_info);
  // 405, v24
  OrtStatus* (*GetCompatibilityInfoFromModelBytes)(const void* model_data, size_t model_data_length, const char* ep_type, OrtAllocator* allocator, char** compatibility_info);
  // 406, v24
  OrtStatus* (*CreateEnvWithOptions)(const OrtEnvCreationOptions* options, OrtEnv** out);
  // 407, v24
  OrtStatus* (*Session_GetEpGraphAssignmentInfo)(const OrtSession* session, const OrtEpAssignedSubgraph* const** ep_subgraphs, size_t* num_ep_subgraphs);
  // 408, v24
  OrtStatus* (*EpAssignedSubgraph_GetEpName)(const OrtEpAssignedSubgraph* ep_subgraph, const char** out);
  // 409, v24
  OrtStatus* (*EpAssignedSubgraph_GetNodes)(const OrtEpAssignedSubgraph* ep_subgraph, const OrtEpAssignedNode* const** ep_nodes, size_t* num_ep_nodes);
  // 410, v24
  OrtStatus* (*EpAssignedNode_GetName)(const OrtEpAssignedNode* ep_node, const char** out);
  // 411, v24
  OrtStatus* (*EpAssignedNode_GetDomain)(const OrtEpAssignedNode* ep_node, const char** out);
  // 412, v24
  OrtStatus* (*EpAssignedNode_GetOperatorType)(const OrtEpAssignedNode* ep_node, const char** out);
  // 413, v24
  void (*RunOptionsSetSyncStream)(OrtRunOptions* options, OrtSyncStream* sync_stream);
  // 414, v24
  OrtStatus* (*GetTensorElementTypeAndShapeDataReference)(const OrtValue* value, ONNXTensorElementDataType* elem_type, const int64_t** shape_data, size_t* shape_data_count);
  // 415, v25
  OrtStatus* (*RunOptionsEnableProfiling)(OrtRunOptions* options, const ORTCHAR_T* profile_file_prefix);
  // 416, v25
  OrtStatus* (*RunOptionsDisableProfiling)(OrtRunOptions* options);
  // 417, v25
  OrtStatus* (*KernelInfoGetAttributeArray_string)(const OrtKernelInfo* info, const char* name, OrtAllocator* allocator, char*** out, size_t* size);
  // 418, v25
  OrtStatus* (*SetPerSessionThreadPoolCallbacks)(OrtEnv* env, const OrtThreadPoolCallbacksConfig* config);
  // 419, v27
  OrtStatus* (*GetMemPatternEnabled)(const OrtSessionOptions* options, int* out);
  // 420, v27
  OrtStatus* (*GetSessionExecutionMode)(const OrtSessionOptions* options, ExecutionMode* out);
  // 421, v27
  OrtStatus* (*SessionReleaseCapturedGraph)(OrtSession* session, int graph_annotation_id);
  // 422, v28
  OrtExperimentalFnPtr (*GetExperimentalFunction)(const char* name);
  // 423, v28
  OrtStatus* (*KernelContext_GetSyncStream)(const OrtKernelContext* context, OrtSyncStream** out);
  // 424, v29
  OrtStatus* (*SessionOptionsSetWeightlessSourceModelBuffer)(OrtSessionOptions* options, const void* source_model_data, size_t source_model_data_length);
  // 425, v30
  OrtStatus* (*KernelContext_GetPreallocatedOutput)(const OrtKernelContext* context, size_t output_index, OrtValue** output);
};
inline constexpr size_t kOrtApiSlotCount = 426;
static_assert(sizeof(OrtApi) == 426 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateStatus) == 0 * sizeof(void*));
static_assert(offsetof(OrtApi, GetErrorCode) == 1 * sizeof(void*));
static_assert(offsetof(OrtApi, GetErrorMessage) == 2 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnv) == 3 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnvWithCustomLogger) == 4 * sizeof(void*));
static_assert(offsetof(OrtApi, EnableTelemetryEvents) == 5 * sizeof(void*));
static_assert(offsetof(OrtApi, DisableTelemetryEvents) == 6 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSession) == 7 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionFromArray) == 8 * sizeof(void*));
static_assert(offsetof(OrtApi, Run) == 9 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionOptions) == 10 * sizeof(void*));
static_assert(offsetof(OrtApi, SetOptimizedModelFilePath) == 11 * sizeof(void*));
static_assert(offsetof(OrtApi, CloneSessionOptions) == 12 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionExecutionMode) == 13 * sizeof(void*));
static_assert(offsetof(OrtApi, EnableProfiling) == 14 * sizeof(void*));
static_assert(offsetof(OrtApi, DisableProfiling) == 15 * sizeof(void*));
static_assert(offsetof(OrtApi, EnableMemPattern) == 16 * sizeof(void*));
static_assert(offsetof(OrtApi, DisableMemPattern) == 17 * sizeof(void*));
static_assert(offsetof(OrtApi, EnableCpuMemArena) == 18 * sizeof(void*));
static_assert(offsetof(OrtApi, DisableCpuMemArena) == 19 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionLogId) == 20 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionLogVerbosityLevel) == 21 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionLogSeverityLevel) == 22 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == 23 * sizeof(void*));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == 24 * sizeof(void*));
static_assert(offsetof(OrtApi, SetInterOpNumThreads) == 25 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCustomOpDomain) == 26 * sizeof(void*));
static_assert(offsetof(OrtApi, CustomOpDomain_Add) == 27 * sizeof(void*));
static_assert(offsetof(OrtApi, AddCustomOpDomain) == 28 * sizeof(void*));
static_assert(offsetof(OrtApi, RegisterCustomOpsLibrary) == 29 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputCount) == 30 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputCount) == 31 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOverridableInitializerCount) == 32 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputTypeInfo) == 33 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputTypeInfo) == 34 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOverridableInitializerTypeInfo) == 35 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputName) == 36 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputName) == 37 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOverridableInitializerName) == 38 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateRunOptions) == 39 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetRunLogVerbosityLevel) == 40 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetRunLogSeverityLevel) == 41 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetRunTag) == 42 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsGetRunLogVerbosityLevel) == 43 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsGetRunLogSeverityLevel) == 44 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsGetRunTag) == 45 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetTerminate) == 46 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsUnsetTerminate) == 47 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorAsOrtValue) == 48 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, IsTensor) == 50 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorMutableData) == 51 * sizeof(void*));
static_assert(offsetof(OrtApi, FillStringTensor) == 52 * sizeof(void*));
static_assert(offsetof(OrtApi, GetStringTensorDataLength) == 53 * sizeof(void*));
static_assert(offsetof(OrtApi, GetStringTensorContent) == 54 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToTensorInfo) == 55 * sizeof(void*));
static_assert(offsetof(OrtApi, GetOnnxTypeFromTypeInfo) == 56 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorTypeAndShapeInfo) == 57 * sizeof(void*));
static_assert(offsetof(OrtApi, SetTensorElementType) == 58 * sizeof(void*));
static_assert(offsetof(OrtApi, SetDimensions) == 59 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorElementType) == 60 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDimensionsCount) == 61 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDimensions) == 62 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSymbolicDimensions) == 63 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorShapeElementCount) == 64 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTypeInfo) == 66 * sizeof(void*));
static_assert(offsetof(OrtApi, GetValueType) == 67 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateMemoryInfo) == 68 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, CompareMemoryInfo) == 70 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetName) == 71 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetId) == 72 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetMemType) == 73 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetType) == 74 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorAlloc) == 75 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorFree) == 76 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorGetInfo) == 77 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(OrtApi, AddFreeDimensionOverride) == 79 * sizeof(void*));
static_assert(offsetof(OrtApi, GetValue) == 80 * sizeof(void*));
static_assert(offsetof(OrtApi, GetValueCount) == 81 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateValue) == 82 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateOpaqueValue) == 83 * sizeof(void*));
static_assert(offsetof(OrtApi, GetOpaqueValue) == 84 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttribute_float) == 85 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttribute_int64) == 86 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttribute_string) == 87 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetInputCount) == 88 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetOutputCount) == 89 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetInput) == 90 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetOutput) == 91 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseStatus) == 93 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseMemoryInfo) == 94 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSession) == 95 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseValue) == 96 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseRunOptions) == 97 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseTypeInfo) == 98 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseTensorTypeAndShapeInfo) == 99 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseCustomOpDomain) == 101 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDenotationFromTypeInfo) == 102 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToMapTypeInfo) == 103 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToSequenceTypeInfo) == 104 * sizeof(void*));
static_assert(offsetof(OrtApi, GetMapKeyType) == 105 * sizeof(void*));
static_assert(offsetof(OrtApi, GetMapValueType) == 106 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSequenceElementType) == 107 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseMapTypeInfo) == 108 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSequenceTypeInfo) == 109 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionEndProfiling) == 110 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetModelMetadata) == 111 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetProducerName) == 112 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetGraphName) == 113 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetDomain) == 114 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetDescription) == 115 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataLookupCustomMetadataMap) == 116 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetVersion) == 117 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseModelMetadata) == 118 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnvWithGlobalThreadPools) == 119 * sizeof(void*));
static_assert(offsetof(OrtApi, DisablePerSessionThreads) == 120 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateThreadingOptions) == 121 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseThreadingOptions) == 122 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetCustomMetadataMapKeys) == 123 * sizeof(void*));
static_assert(offsetof(OrtApi, AddFreeDimensionOverrideByName) == 124 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAvailableProviders) == 125 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseAvailableProviders) == 126 * sizeof(void*));
static_assert(offsetof(OrtApi, GetStringTensorElementLength) == 127 * sizeof(void*));
static_assert(offsetof(OrtApi, GetStringTensorElement) == 128 * sizeof(void*));
static_assert(offsetof(OrtApi, FillStringTensorElement) == 129 * sizeof(void*));
static_assert(offsetof(OrtApi, AddSessionConfigEntry) == 130 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateAllocator) == 131 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseAllocator) == 132 * sizeof(void*));
static_assert(offsetof(OrtApi, RunWithBinding) == 133 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateIoBinding) == 134 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseIoBinding) == 135 * sizeof(void*));
static_assert(offsetof(OrtApi, BindInput) == 136 * sizeof(void*));
static_assert(offsetof(OrtApi, BindOutput) == 137 * sizeof(void*));
static_assert(offsetof(OrtApi, BindOutputToDevice) == 138 * sizeof(void*));
static_assert(offsetof(OrtApi, GetBoundOutputNames) == 139 * sizeof(void*));
static_assert(offsetof(OrtApi, GetBoundOutputValues) == 140 * sizeof(void*));
static_assert(offsetof(OrtApi, ClearBoundInputs) == 141 * sizeof(void*));
static_assert(offsetof(OrtApi, ClearBoundOutputs) == 142 * sizeof(void*));
static_assert(offsetof(OrtApi, TensorAt) == 143 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateAndRegisterAllocator) == 144 * sizeof(void*));
static_assert(offsetof(OrtApi, SetLanguageProjection) == 145 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetProfilingStartTimeNs) == 146 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalIntraOpNumThreads) == 147 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalInterOpNumThreads) == 148 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalSpinControl) == 149 * sizeof(void*));
static_assert(offsetof(OrtApi, AddInitializer) == 150 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnvWithCustomLoggerAndGlobalThreadPools) == 151 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_CUDA) == 152 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_ROCM) == 153 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_OpenVINO) == 154 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalDenormalAsZero) == 155 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateArenaCfg) == 156 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseArenaCfg) == 157 * sizeof(void*));
static_assert(offsetof(OrtApi, ModelMetadataGetGraphDescription) == 158 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_TensorRT) == 159 * sizeof(void*));
static_assert(offsetof(OrtApi, SetCurrentGpuDeviceId) == 160 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCurrentGpuDeviceId) == 161 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttributeArray_float) == 162 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttributeArray_int64) == 163 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateArenaCfgV2) == 164 * sizeof(void*));
static_assert(offsetof(OrtApi, AddRunConfigEntry) == 165 * sizeof(void*));
static_assert(offsetof(OrtApi, CreatePrepackedWeightsContainer) == 166 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleasePrepackedWeightsContainer) == 167 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionWithPrepackedWeightsContainer) == 168 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionFromArrayWithPrepackedWeightsContainer) == 169 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_TensorRT_V2) == 170 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorRTProviderOptions) == 171 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateTensorRTProviderOptions) == 172 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorRTProviderOptionsAsString) == 173 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseTensorRTProviderOptions) == 174 * sizeof(void*));
static_assert(offsetof(OrtApi, EnableOrtCustomOps) == 175 * sizeof(void*));
static_assert(offsetof(OrtApi, RegisterAllocator) == 176 * sizeof(void*));
static_assert(offsetof(OrtApi, UnregisterAllocator) == 177 * sizeof(void*));
static_assert(offsetof(OrtApi, IsSparseTensor) == 178 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSparseTensorAsOrtValue) == 179 * sizeof(void*));
static_assert(offsetof(OrtApi, FillSparseTensorCoo) == 180 * sizeof(void*));
static_assert(offsetof(OrtApi, FillSparseTensorCsr) == 181 * sizeof(void*));
static_assert(offsetof(OrtApi, FillSparseTensorBlockSparse) == 182 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSparseTensorWithValuesAsOrtValue) == 183 * sizeof(void*));
static_assert(offsetof(OrtApi, UseCooIndices) == 184 * sizeof(void*));
static_assert(offsetof(OrtApi, UseCsrIndices) == 185 * sizeof(void*));
static_assert(offsetof(OrtApi, UseBlockSparseIndices) == 186 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSparseTensorFormat) == 187 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSparseTensorValuesTypeAndShape) == 188 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSparseTensorValues) == 189 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSparseTensorIndicesTypeShape) == 190 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSparseTensorIndices) == 191 * sizeof(void*));
static_assert(offsetof(OrtApi, HasValue) == 192 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetGPUComputeStream) == 193 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorMemoryInfo) == 194 * sizeof(void*));
static_assert(offsetof(OrtApi, GetExecutionProviderApi) == 195 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetCustomCreateThreadFn) == 196 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetCustomThreadCreationOptions) == 197 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetCustomJoinThreadFn) == 198 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalCustomCreateThreadFn) == 199 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalCustomThreadCreationOptions) == 200 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalCustomJoinThreadFn) == 201 * sizeof(void*));
static_assert(offsetof(OrtApi, SynchronizeBoundInputs) == 202 * sizeof(void*));
static_assert(offsetof(OrtApi, SynchronizeBoundOutputs) == 203 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_CUDA_V2) == 204 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCUDAProviderOptions) == 205 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateCUDAProviderOptions) == 206 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCUDAProviderOptionsAsString) == 207 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseCUDAProviderOptions) == 208 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_MIGraphX) == 209 * sizeof(void*));
static_assert(offsetof(OrtApi, AddExternalInitializers) == 210 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateOpAttr) == 211 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseOpAttr) == 212 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateOp) == 213 * sizeof(void*));
static_assert(offsetof(OrtApi, InvokeOp) == 214 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseOp) == 215 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider) == 216 * sizeof(void*));
static_assert(offsetof(OrtApi, CopyKernelInfo) == 217 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseKernelInfo) == 218 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTrainingApi) == 219 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_CANN) == 220 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCANNProviderOptions) == 221 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateCANNProviderOptions) == 222 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCANNProviderOptionsAsString) == 223 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseCANNProviderOptions) == 224 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetDeviceType) == 225 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateEnvWithCustomLogLevel) == 226 * sizeof(void*));
static_assert(offsetof(OrtApi, SetGlobalIntraOpThreadAffinity) == 227 * sizeof(void*));
static_assert(offsetof(OrtApi, RegisterCustomOpsLibrary_V2) == 228 * sizeof(void*));
static_assert(offsetof(OrtApi, RegisterCustomOpsUsingFunction) == 229 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetInputCount) == 230 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOutputCount) == 231 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetInputName) == 232 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOutputName) == 233 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetInputTypeInfo) == 234 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOutputTypeInfo) == 235 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttribute_tensor) == 236 * sizeof(void*));
static_assert(offsetof(OrtApi, HasSessionConfigEntry) == 237 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSessionConfigEntry) == 238 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_Dnnl) == 239 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateDnnlProviderOptions) == 240 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateDnnlProviderOptions) == 241 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDnnlProviderOptionsAsString) == 242 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseDnnlProviderOptions) == 243 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetNodeName) == 244 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetLogger) == 245 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetLogger) == 246 * sizeof(void*));
static_assert(offsetof(OrtApi, Logger_LogMessage) == 247 * sizeof(void*));
static_assert(offsetof(OrtApi, Logger_GetLoggingSeverityLevel) == 248 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetConstantInput_tensor) == 249 * sizeof(void*));
static_assert(offsetof(OrtApi, CastTypeInfoToOptionalTypeInfo) == 250 * sizeof(void*));
static_assert(offsetof(OrtApi, GetOptionalContainedTypeInfo) == 251 * sizeof(void*));
static_assert(offsetof(OrtApi, GetResizedStringTensorElementBuffer) == 252 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetAllocator) == 253 * sizeof(void*));
static_assert(offsetof(OrtApi, GetBuildInfoString) == 254 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateROCMProviderOptions) == 255 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateROCMProviderOptions) == 256 * sizeof(void*));
static_assert(offsetof(OrtApi, GetROCMProviderOptionsAsString) == 257 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseROCMProviderOptions) == 258 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateAndRegisterAllocatorV2) == 259 * sizeof(void*));
static_assert(offsetof(OrtApi, RunAsync) == 260 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateTensorRTProviderOptionsWithValue) == 261 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorRTProviderOptionsByName) == 262 * sizeof(void*));
static_assert(offsetof(OrtApi, UpdateCUDAProviderOptionsWithValue) == 263 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCUDAProviderOptionsByName) == 264 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetResource) == 265 * sizeof(void*));
static_assert(offsetof(OrtApi, SetUserLoggingFunction) == 266 * sizeof(void*));
static_assert(offsetof(OrtApi, ShapeInferContext_GetInputCount) == 267 * sizeof(void*));
static_assert(offsetof(OrtApi, ShapeInferContext_GetInputTypeShape) == 268 * sizeof(void*));
static_assert(offsetof(OrtApi, ShapeInferContext_GetAttribute) == 269 * sizeof(void*));
static_assert(offsetof(OrtApi, ShapeInferContext_SetOutputTypeShape) == 270 * sizeof(void*));
static_assert(offsetof(OrtApi, SetSymbolicDimensions) == 271 * sizeof(void*));
static_assert(offsetof(OrtApi, ReadOpAttr) == 272 * sizeof(void*));
static_assert(offsetof(OrtApi, SetDeterministicCompute) == 273 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_ParallelFor) == 274 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_OpenVINO_V2) == 275 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_VitisAI) == 276 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetScratchBuffer) == 277 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAllocator) == 278 * sizeof(void*));
static_assert(offsetof(OrtApi, AddExternalInitializersFromFilesInMemory) == 279 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateLoraAdapter) == 280 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateLoraAdapterFromArray) == 281 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseLoraAdapter) == 282 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsAddActiveLoraAdapter) == 283 * sizeof(void*));
static_assert(offsetof(OrtApi, SetEpDynamicOptions) == 284 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseValueInfo) == 285 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseNode) == 286 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseGraph) == 287 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseModel) == 288 * sizeof(void*));
static_assert(offsetof(OrtApi, GetValueInfoName) == 289 * sizeof(void*));
static_assert(offsetof(OrtApi, GetValueInfoTypeInfo) == 290 * sizeof(void*));
static_assert(offsetof(OrtApi, GetModelEditorApi) == 291 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAndDeleterAsOrtValue) == 292 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetLoadCancellationFlag) == 293 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCompileApi) == 294 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateKeyValuePairs) == 295 * sizeof(void*));
static_assert(offsetof(OrtApi, AddKeyValuePair) == 296 * sizeof(void*));
static_assert(offsetof(OrtApi, GetKeyValue) == 297 * sizeof(void*));
static_assert(offsetof(OrtApi, GetKeyValuePairs) == 298 * sizeof(void*));
static_assert(offsetof(OrtApi, RemoveKeyValuePair) == 299 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseKeyValuePairs) == 300 * sizeof(void*));
static_assert(offsetof(OrtApi, RegisterExecutionProviderLibrary) == 301 * sizeof(void*));
static_assert(offsetof(OrtApi, UnregisterExecutionProviderLibrary) == 302 * sizeof(void*));
static_assert(offsetof(OrtApi, GetEpDevices) == 303 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsAppendExecutionProvider_V2) == 304 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetEpSelectionPolicy) == 305 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetEpSelectionPolicyDelegate) == 306 * sizeof(void*));
static_assert(offsetof(OrtApi, HardwareDevice_Type) == 307 * sizeof(void*));
static_assert(offsetof(OrtApi, HardwareDevice_VendorId) == 308 * sizeof(void*));
static_assert(offsetof(OrtApi, HardwareDevice_Vendor) == 309 * sizeof(void*));
static_assert(offsetof(OrtApi, HardwareDevice_DeviceId) == 310 * sizeof(void*));
static_assert(offsetof(OrtApi, HardwareDevice_Metadata) == 311 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_EpName) == 312 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_EpVendor) == 313 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_EpMetadata) == 314 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_EpOptions) == 315 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_Device) == 316 * sizeof(void*));
static_assert(offsetof(OrtApi, GetEpApi) == 317 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorSizeInBytes) == 318 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorGetStats) == 319 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateMemoryInfo_V2) == 320 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetDeviceMemType) == 321 * sizeof(void*));
static_assert(offsetof(OrtApi, MemoryInfoGetVendorId) == 322 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_GetValueProducer) == 323 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_GetValueNumConsumers) == 324 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_GetValueConsumers) == 325 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_GetInitializerValue) == 326 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_GetExternalInitializerInfo) == 327 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_IsRequiredGraphInput) == 328 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_IsOptionalGraphInput) == 329 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_IsGraphOutput) == 330 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_IsConstantInitializer) == 331 * sizeof(void*));
static_assert(offsetof(OrtApi, ValueInfo_IsFromOuterScope) == 332 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetName) == 333 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetModelPath) == 334 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetOnnxIRVersion) == 335 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNumOperatorSets) == 336 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetOperatorSets) == 337 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNumInputs) == 338 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetInputs) == 339 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNumOutputs) == 340 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetOutputs) == 341 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNumInitializers) == 342 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetInitializers) == 343 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNumNodes) == 344 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetNodes) == 345 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetParentNode) == 346 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetGraphView) == 347 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetId) == 348 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetName) == 349 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetOperatorType) == 350 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetDomain) == 351 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetSinceVersion) == 352 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetNumInputs) == 353 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetInputs) == 354 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetNumOutputs) == 355 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetOutputs) == 356 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetNumImplicitInputs) == 357 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetImplicitInputs) == 358 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetNumAttributes) == 359 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetAttributes) == 360 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetAttributeByName) == 361 * sizeof(void*));
static_assert(offsetof(OrtApi, OpAttr_GetTensorAttributeAsOrtValue) == 362 * sizeof(void*));
static_assert(offsetof(OrtApi, OpAttr_GetType) == 363 * sizeof(void*));
static_assert(offsetof(OrtApi, OpAttr_GetName) == 364 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetNumSubgraphs) == 365 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetSubgraphs) == 366 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetGraph) == 367 * sizeof(void*));
static_assert(offsetof(OrtApi, Node_GetEpName) == 368 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseExternalInitializerInfo) == 369 * sizeof(void*));
static_assert(offsetof(OrtApi, ExternalInitializerInfo_GetFilePath) == 370 * sizeof(void*));
static_assert(offsetof(OrtApi, ExternalInitializerInfo_GetFileOffset) == 371 * sizeof(void*));
static_assert(offsetof(OrtApi, ExternalInitializerInfo_GetByteSize) == 372 * sizeof(void*));
static_assert(offsetof(OrtApi, GetRunConfigEntry) == 373 * sizeof(void*));
static_assert(offsetof(OrtApi, EpDevice_MemoryInfo) == 374 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSharedAllocator) == 375 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSharedAllocator) == 376 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSharedAllocator) == 377 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorData) == 378 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSessionOptionsConfigEntries) == 379 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetMemoryInfoForInputs) == 380 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetMemoryInfoForOutputs) == 381 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetEpDeviceForInputs) == 382 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSyncStreamForEpDevice) == 383 * sizeof(void*));
static_assert(offsetof(OrtApi, SyncStream_GetHandle) == 384 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSyncStream) == 385 * sizeof(void*));
static_assert(offsetof(OrtApi, CopyTensors) == 386 * sizeof(void*));
static_assert(offsetof(OrtApi, Graph_GetModelMetadata) == 387 * sizeof(void*));
static_assert(offsetof(OrtApi, GetModelCompatibilityForEpDevices) == 388 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateExternalInitializerInfo) == 389 * sizeof(void*));
static_assert(offsetof(OrtApi, TensorTypeAndShape_HasShape) == 390 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetConfigEntries) == 391 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOperatorDomain) == 392 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOperatorType) == 393 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfo_GetOperatorSinceVersion) == 394 * sizeof(void*));
static_assert(offsetof(OrtApi, GetInteropApi) == 395 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetEpDeviceForOutputs) == 396 * sizeof(void*));
static_assert(offsetof(OrtApi, GetNumHardwareDevices) == 397 * sizeof(void*));
static_assert(offsetof(OrtApi, GetHardwareDevices) == 398 * sizeof(void*));
static_assert(offsetof(OrtApi, GetHardwareDeviceEpIncompatibilityDetails) == 399 * sizeof(void*));
static_assert(offsetof(OrtApi, DeviceEpIncompatibilityDetails_GetReasonsBitmask) == 400 * sizeof(void*));
static_assert(offsetof(OrtApi, DeviceEpIncompatibilityDetails_GetNotes) == 401 * sizeof(void*));
static_assert(offsetof(OrtApi, DeviceEpIncompatibilityDetails_GetErrorCode) == 402 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseDeviceEpIncompatibilityDetails) == 403 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCompatibilityInfoFromModel) == 404 * sizeof(void*));
static_assert(offsetof(OrtApi, GetCompatibilityInfoFromModelBytes) == 405 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnvWithOptions) == 406 * sizeof(void*));
static_assert(offsetof(OrtApi, Session_GetEpGraphAssignmentInfo) == 407 * sizeof(void*));
static_assert(offsetof(OrtApi, EpAssignedSubgraph_GetEpName) == 408 * sizeof(void*));
static_assert(offsetof(OrtApi, EpAssignedSubgraph_GetNodes) == 409 * sizeof(void*));
static_assert(offsetof(OrtApi, EpAssignedNode_GetName) == 410 * sizeof(void*));
static_assert(offsetof(OrtApi, EpAssignedNode_GetDomain) == 411 * sizeof(void*));
static_assert(offsetof(OrtApi, EpAssignedNode_GetOperatorType) == 412 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetSyncStream) == 413 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorElementTypeAndShapeDataReference) == 414 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsEnableProfiling) == 415 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsDisableProfiling) == 416 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelInfoGetAttributeArray_string) == 417 * sizeof(void*));
static_assert(offsetof(OrtApi, SetPerSessionThreadPoolCallbacks) == 418 * sizeof(void*));
static_assert(offsetof(OrtApi, GetMemPatternEnabled) == 419 * sizeof(void*));
static_assert(offsetof(OrtApi, GetSessionExecutionMode) == 420 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionReleaseCapturedGraph) == 421 * sizeof(void*));
static_assert(offsetof(OrtApi, GetExperimentalFunction) == 422 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetSyncStream) == 423 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionOptionsSetWeightlessSourceModelBuffer) == 424 * sizeof(void*));
static_assert(offsetof(OrtApi, KernelContext_GetPreallocatedOutput) == 425 * sizeof(void*));

// OrtEpApi: the plug-in table, from OrtApi::GetEpApi (slot 317); 74 slots.
struct OrtEpApi {
  // 0, v22
  OrtStatus* (*CreateEpDevice)(OrtEpFactory* ep_factory, const OrtHardwareDevice* hardware_device, const OrtKeyValuePairs* ep_metadata, const OrtKeyValuePairs* ep_options, OrtEpDevice** ep_device);
  // 1, v22
  void (*ReleaseEpDevice)(OrtEpDevice* input);
  // 2, v23
  OrtStatus* (*EpGraphSupportInfo_AddNodesToFuse)(OrtEpGraphSupportInfo* graph_support_info, const OrtNode* const* nodes, size_t num_nodes, const OrtNodeFusionOptions* node_fusion_options);
  // 3, v23
  OrtStatus* (*EpGraphSupportInfo_AddSingleNode)(OrtEpGraphSupportInfo* graph_support_info, const OrtNode* node);
  // 4, v23
  const char* (*NodeComputeContext_NodeName)(const OrtNodeComputeContext* context);
  // 5, v23
  OrtStatus* (*EpDevice_AddAllocatorInfo)(OrtEpDevice* ep_device, const OrtMemoryInfo* allocator_memory_info);
  // 6, v23
  const OrtMemoryDevice* (*MemoryInfo_GetMemoryDevice)(const OrtMemoryInfo* memory_info);
  // 7, v23
  const OrtMemoryDevice* (*Value_GetMemoryDevice)(const OrtValue* value);
  // 8, v23
  bool (*MemoryDevice_AreEqual)(const OrtMemoryDevice* a, const OrtMemoryDevice* b);
  // 9, v23
  OrtMemoryInfoDeviceType (*MemoryDevice_GetDeviceType)(const OrtMemoryDevice* memory_device);
  // 10, v23
  OrtDeviceMemoryType (*MemoryDevice_GetMemoryType)(const OrtMemoryDevice* memory_device);
  // 11, v23
  uint32_t (*MemoryDevice_GetVendorId)(const OrtMemoryDevice* memory_device);
  // 12, v23
  uint32_t (*MemoryDevice_GetDeviceId)(const OrtMemoryDevice* memory_device);
  // 13, v23
  const OrtSyncStreamImpl* (*SyncStream_GetImpl)(const OrtSyncStream* stream);
  // 14, v23
  uint64_t (*SyncStream_GetSyncId)(const OrtSyncStream* stream);
  // 15, v23
  uint64_t (*GetSyncIdForLastWaitOnSyncStream)(const OrtSyncStream* producer_stream, const OrtSyncStream* consumer_stream);
  // 16, v24
  OrtStatus* (*CreateHardwareDevice)(OrtHardwareDeviceType type, uint32_t vendor_id, uint32_t device_id, const char* vendor_name, const OrtKeyValuePairs* metadata, OrtHardwareDevice** hardware_device);
  // 17, v24
  void (*ReleaseHardwareDevice)(OrtHardwareDevice* input);
  // 18, v24
  OrtStatus* (*CreateKernelRegistry)(OrtKernelRegistry** kernel_registry);
  // 19, v24
  void (*ReleaseKernelRegistry)(OrtKernelRegistry* input);
  // 20, v24
  OrtStatus* (*KernelRegistry_AddKernel)(OrtKernelRegistry* kernel_registry, const OrtKernelDef* kernel_def, OrtKernelCreateFunc kernel_create_func, void* kernel_create_func_state);
  // 21, v24
  OrtStatus* (*CreateKernelDefBuilder)(OrtKernelDefBuilder** kernel_def_builder_out);
  // 22, v24
  void (*ReleaseKernelDefBuilder)(OrtKernelDefBuilder* input);
  // 23, v24
  OrtStatus* (*KernelDefBuilder_SetOperatorType)(OrtKernelDefBuilder* kernel_def_builder, const char* op_type);
  // 24, v24
  OrtStatus* (*KernelDefBuilder_SetDomain)(OrtKernelDefBuilder* kernel_def_builder, const char* domain);
  // 25, v24
  OrtStatus* (*KernelDefBuilder_SetSinceVersion)(OrtKernelDefBuilder* kernel_def_builder, int since_version_start, int since_version_end);
  // 26, v24
  OrtStatus* (*KernelDefBuilder_SetExecutionProvider)(OrtKernelDefBuilder* kernel_def_builder, const char* ep_name);
  // 27, v24
  OrtStatus* (*KernelDefBuilder_SetInputMemType)(OrtKernelDefBuilder* kernel_def_builder, size_t input_index, OrtMemType mem_type);
  // 28, v24
  OrtStatus* (*KernelDefBuilder_SetOutputMemType)(OrtKernelDefBuilder* kernel_def_builder, size_t output_index, OrtMemType mem_type);
  // 29, v24
  OrtStatus* (*KernelDefBuilder_AddTypeConstraint)(OrtKernelDefBuilder* kernel_def_builder, const char* arg_name, const OrtDataType* const* types, size_t num_types);
  // 30, v24
  OrtStatus* (*KernelDefBuilder_AddInputOutputAliases)(OrtKernelDefBuilder* kernel_def_builder, int const* input_indices, int const* output_indices, size_t num_io_indices);
  // 31, v24
  OrtStatus* (*KernelDefBuilder_AddInputOutputMutableAliases)(OrtKernelDefBuilder* kernel_def_builder, int const* input_indices, int const* output_indices, size_t num_io_indices);
  // 32, v24
  OrtStatus* (*KernelDefBuilder_Build)(OrtKernelDefBuilder* kernel_def_builder, OrtKernelDef** kernel_def_out);
  // 33, v24
  void (*ReleaseKernelDef)(OrtKernelDef* input);
  // 34, v24
  const char* (*KernelDef_GetOperatorType)(const OrtKernelDef* kernel_def);
  // 35, v24
  const char* (*KernelDef_GetDomain)(const OrtKernelDef* kernel_def);
  // 36, v24
  OrtStatus* (*KernelDef_GetSinceVersion)(const OrtKernelDef* kernel_def, int* start_version, int* end_version);
  // 37, v24
  const char* (*KernelDef_GetExecutionProvider)(const OrtKernelDef* kernel_def);
  // 38, v24
  OrtStatus* (*KernelDef_GetInputMemType)(const OrtKernelDef* kernel_def, size_t input_index, OrtMemType* mem_type);
  // 39, v24
  OrtStatus* (*KernelDef_GetOutputMemType)(const OrtKernelDef* kernel_def, size_t output_index, OrtMemType* mem_type);
  // 40, v24
  OrtStatus* (*GetTensorDataType)(ONNXTensorElementDataType elem_type, const OrtDataType** out);
  // 41, v24
  OrtStatus* (*EpGraphSupportInfo_LookUpKernel)(OrtEpGraphSupportInfo* graph_support_info, const OrtNode* node, const OrtKernelDef** out_kernel_def);
  // 42, v24
  OrtStatus* (*SharedPrePackedWeightCache_StoreWeightData)(OrtSharedPrePackedWeightCache* prepacked_weight_cache, void** buffer_data_ptrs, size_t* buffer_data_sizes, size_t num_buffers);
  // 43, v24
  OrtStatus* (*KernelInfo_GetEp)(const OrtKernelInfo* info, const OrtEp** ep);
  // 44, v24
  OrtStatus* (*DeviceEpIncompatibilityDetails_SetDetails)(OrtDeviceEpIncompatibilityDetails* details, uint32_t reasons_bitmask, int32_t error_code, const char* notes);
  // 45, v24
  OrtStatus* (*CreateIfKernel)(const OrtKernelInfo* kernel_info, OrtKernelImpl** kernel_out);
  // 46, v24
  OrtStatus* (*CreateLoopKernel)(const OrtKernelInfo* kernel_info, OrtLoopKernelHelper* helper, OrtKernelImpl** kernel_out);
  // 47, v24
  OrtStatus* (*CreateScanKernel)(const OrtKernelInfo* kernel_info, OrtScanKernelHelper* helper, OrtKernelImpl** kernel_out);
  // 48, v24
  void (*ReleaseKernelImpl)(OrtKernelImpl* input);
  // 49, v24
  OrtStatus* (*GetEnvConfigEntries)(OrtKeyValuePairs** config_entries);
  // 50, v25
  OrtStatus* (*GetOpSchema)(const char* name, int max_inclusive_version, const char* domain, OrtOpSchema** out_schema);
  // 51, v25
  void (*ReleaseOpSchema)(OrtOpSchema* input);
  // 52, v25
  OrtStatus* (*OpSchema_GetSinceVersion)(const OrtOpSchema* schema, int* out);
  // 53, v25
  OrtStatus* (*OpSchema_GetNumInputs)(const OrtOpSchema* schema, size_t* out);
  // 54, v25
  OrtStatus* (*OpSchema_GetInputName)(const OrtOpSchema* schema, size_t index, const char** out);
  // 55, v25
  OrtStatus* (*OpSchema_GetInputTypeConstraint)(const OrtOpSchema* schema, size_t index, const OrtOpSchemaTypeConstraint** out);
  // 56, v25
  OrtStatus* (*OpSchema_GetNumOutputs)(const OrtOpSchema* schema, size_t* out);
  // 57, v25
  OrtStatus* (*OpSchema_GetOutputName)(const OrtOpSchema* schema, size_t index, const char** out);
  // 58, v25
  OrtStatus* (*OpSchema_GetOutputTypeConstraint)(const OrtOpSchema* schema, size_t index, const OrtOpSchemaTypeConstraint** out);
  // 59, v25
  OrtStatus* (*OpSchema_GetTypeConstraintCount)(const OrtOpSchema* schema, size_t* out);
  // 60, v25
  OrtStatus* (*OpSchema_GetTypeConstraint)(const OrtOpSchema* schema, size_t index, const OrtOpSchemaTypeConstraint** out);
  // 61, v25
  OrtStatus* (*OpSchemaTypeConstraint_GetTypeParamName)(const OrtOpSchemaTypeConstraint* type_constraint, const char** out);
  // 62, v25
  OrtStatus* (*OpSchemaTypeConstraint_GetAllowedTypes)(const OrtOpSchemaTypeConstraint* type_constraint, const char* const** out_types, size_t* num_types);
  // 63, v25
  OrtStatus* (*OpSchemaTypeConstraint_GetInputIndices)(const OrtOpSchemaTypeConstraint* type_constraint, const size_t** out_indices, size_t* count);
  // 64, v25
  OrtStatus* (*OpSchemaTypeConstraint_GetOutputIndices)(const OrtOpSchemaTypeConstraint* type_constraint, const size_t** out_indices, size_t* count);
  // 65, v25
  OrtStatus* (*CreateProfilingEvent)(OrtProfilingEventCategory category, int32_t process_id, int32_t thread_id, const char* event_name, int64_t timestamp_us, int64_t duration_us, const char* const* arg_keys, const char* const* arg_values, size_t num_args, OrtProfilingEvent** out);
  // 66, v25
  void (*ReleaseProfilingEvent)(OrtProfilingEvent* input);
  // 67, v25
  OrtStatus* (*ProfilingEvent_GetCategory)(const OrtProfilingEvent* event, OrtProfilingEventCategory* out);
  // 68, v25
  OrtStatus* (*ProfilingEvent_GetName)(const OrtProfilingEvent* event, const char** out);
  // 69, v25
  OrtStatus* (*ProfilingEvent_GetTimestampUs)(const OrtProfilingEvent* event, int64_t* out);
  // 70, v25
  OrtStatus* (*ProfilingEvent_GetDurationUs)(const OrtProfilingEvent* event, int64_t* out);
  // 71, v25
  OrtStatus* (*ProfilingEvent_GetArgValue)(const OrtProfilingEvent* event, const char* key, const char** out);
  // 72, v25
  OrtStatus* (*ProfilingEventsContainer_AddEvents)(OrtProfilingEventsContainer* events_container, const OrtProfilingEvent* const* events, size_t num_events);
  // 73, v29
  OrtStatus* (*SessionOptionsGetWeightlessSourceModelBuffer)(const OrtSessionOptions* session_options, const void** source_model_data, size_t* source_model_data_length);
};
inline constexpr size_t kOrtEpApiSlotCount = 74;
static_assert(sizeof(OrtEpApi) == 74 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateEpDevice) == 0 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseEpDevice) == 1 * sizeof(void*));
static_assert(offsetof(OrtEpApi, EpGraphSupportInfo_AddNodesToFuse) == 2 * sizeof(void*));
static_assert(offsetof(OrtEpApi, EpGraphSupportInfo_AddSingleNode) == 3 * sizeof(void*));
static_assert(offsetof(OrtEpApi, NodeComputeContext_NodeName) == 4 * sizeof(void*));
static_assert(offsetof(OrtEpApi, EpDevice_AddAllocatorInfo) == 5 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryInfo_GetMemoryDevice) == 6 * sizeof(void*));
static_assert(offsetof(OrtEpApi, Value_GetMemoryDevice) == 7 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryDevice_AreEqual) == 8 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryDevice_GetDeviceType) == 9 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryDevice_GetMemoryType) == 10 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryDevice_GetVendorId) == 11 * sizeof(void*));
static_assert(offsetof(OrtEpApi, MemoryDevice_GetDeviceId) == 12 * sizeof(void*));
static_assert(offsetof(OrtEpApi, SyncStream_GetImpl) == 13 * sizeof(void*));
static_assert(offsetof(OrtEpApi, SyncStream_GetSyncId) == 14 * sizeof(void*));
static_assert(offsetof(OrtEpApi, GetSyncIdForLastWaitOnSyncStream) == 15 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateHardwareDevice) == 16 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseHardwareDevice) == 17 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateKernelRegistry) == 18 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseKernelRegistry) == 19 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelRegistry_AddKernel) == 20 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateKernelDefBuilder) == 21 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseKernelDefBuilder) == 22 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetOperatorType) == 23 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetDomain) == 24 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetSinceVersion) == 25 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetExecutionProvider) == 26 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetInputMemType) == 27 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_SetOutputMemType) == 28 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_AddTypeConstraint) == 29 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_AddInputOutputAliases) == 30 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_AddInputOutputMutableAliases) == 31 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDefBuilder_Build) == 32 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseKernelDef) == 33 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetOperatorType) == 34 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetDomain) == 35 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetSinceVersion) == 36 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetExecutionProvider) == 37 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetInputMemType) == 38 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelDef_GetOutputMemType) == 39 * sizeof(void*));
static_assert(offsetof(OrtEpApi, GetTensorDataType) == 40 * sizeof(void*));
static_assert(offsetof(OrtEpApi, EpGraphSupportInfo_LookUpKernel) == 41 * sizeof(void*));
static_assert(offsetof(OrtEpApi, SharedPrePackedWeightCache_StoreWeightData) == 42 * sizeof(void*));
static_assert(offsetof(OrtEpApi, KernelInfo_GetEp) == 43 * sizeof(void*));
static_assert(offsetof(OrtEpApi, DeviceEpIncompatibilityDetails_SetDetails) == 44 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateIfKernel) == 45 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateLoopKernel) == 46 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateScanKernel) == 47 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseKernelImpl) == 48 * sizeof(void*));
static_assert(offsetof(OrtEpApi, GetEnvConfigEntries) == 49 * sizeof(void*));
static_assert(offsetof(OrtEpApi, GetOpSchema) == 50 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseOpSchema) == 51 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetSinceVersion) == 52 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetNumInputs) == 53 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetInputName) == 54 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetInputTypeConstraint) == 55 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetNumOutputs) == 56 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetOutputName) == 57 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetOutputTypeConstraint) == 58 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetTypeConstraintCount) == 59 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchema_GetTypeConstraint) == 60 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchemaTypeConstraint_GetTypeParamName) == 61 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchemaTypeConstraint_GetAllowedTypes) == 62 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchemaTypeConstraint_GetInputIndices) == 63 * sizeof(void*));
static_assert(offsetof(OrtEpApi, OpSchemaTypeConstraint_GetOutputIndices) == 64 * sizeof(void*));
static_assert(offsetof(OrtEpApi, CreateProfilingEvent) == 65 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ReleaseProfilingEvent) == 66 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEvent_GetCategory) == 67 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEvent_GetName) == 68 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEvent_GetTimestampUs) == 69 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEvent_GetDurationUs) == 70 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEvent_GetArgValue) == 71 * sizeof(void*));
static_assert(offsetof(OrtEpApi, ProfilingEventsContainer_AddEvents) == 72 * sizeof(void*));
static_assert(offsetof(OrtEpApi, SessionOptionsGetWeightlessSourceModelBuffer) == 73 * sizeof(void*));

// OrtModelEditorApi: from OrtApi::GetModelEditorApi (slot 291); 20 slots.
struct OrtModelEditorApi {
  // 0, v22
  OrtStatus* (*CreateTensorTypeInfo)(const OrtTensorTypeAndShapeInfo* tensor_info, OrtTypeInfo** type_info);
  // 1, v22
  OrtStatus* (*CreateSparseTensorTypeInfo)(const OrtTensorTypeAndShapeInfo* tensor_info, OrtTypeInfo** type_info);
  // 2, v22
  OrtStatus* (*CreateMapTypeInfo)(ONNXTensorElementDataType map_key_type, const OrtTypeInfo* map_value_type, OrtTypeInfo** type_info);
  // 3, v22
  OrtStatus* (*CreateSequenceTypeInfo)(const OrtTypeInfo* sequence_type, OrtTypeInfo** type_info);
  // 4, v22
  OrtStatus* (*CreateOptionalTypeInfo)(const OrtTypeInfo* contained_type, OrtTypeInfo** type_info);
  // 5, v22
  OrtStatus* (*CreateValueInfo)(const char* name, const OrtTypeInfo* type_info, OrtValueInfo** value_info);
  // 6, v22
  OrtStatus* (*CreateNode)(const char* operator_name, const char* domain_name, const char* node_name, const char* const* input_names, size_t input_names_len, const char* const* output_names, size_t output_names_len, OrtOpAttr** attributes, size_t attribs_len, OrtNode** node);
  // 7, v22
  OrtStatus* (*CreateGraph)(OrtGraph** graph);
  // 8, v22
  OrtStatus* (*SetGraphInputs)(OrtGraph* graph, OrtValueInfo** inputs, size_t inputs_len);
  // 9, v22
  OrtStatus* (*SetGraphOutputs)(OrtGraph* graph, OrtValueInfo** outputs, size_t outputs_len);
  // 10, v22
  OrtStatus* (*AddInitializerToGraph)(OrtGraph* graph, const char* name, OrtValue* tensor, bool data_is_external);
  // 11, v22
  OrtStatus* (*AddNodeToGraph)(OrtGraph* graph, OrtNode* node);
  // 12, v22
  OrtStatus* (*CreateModel)(const char* const* domain_names, const int* opset_versions, size_t opset_entries_len, OrtModel** model);
  // 13, v22
  OrtStatus* (*AddGraphToModel)(OrtModel* model, OrtGraph* graph);
  // 14, v22
  OrtStatus* (*CreateSessionFromModel)(const OrtEnv* env, const OrtModel* model, const OrtSessionOptions* options, OrtSession** out);
  // 15, v22
  OrtStatus* (*CreateModelEditorSession)(const OrtEnv* env, const ORTCHAR_T* model_path, const OrtSessionOptions* options, OrtSession** out);
  // 16, v22
  OrtStatus* (*CreateModelEditorSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length, const OrtSessionOptions* options, OrtSession** out);
  // 17, v22
  OrtStatus* (*SessionGetOpsetForDomain)(const OrtSession* session, const char* domain, int* opset);
  // 18, v22
  OrtStatus* (*ApplyModelToModelEditorSession)(OrtSession* session, OrtModel* model);
  // 19, v22
  OrtStatus* (*FinalizeModelEditorSession)(OrtSession* session, const OrtSessionOptions* options, OrtPrepackedWeightsContainer* prepacked_weights_container);
};
inline constexpr size_t kOrtModelEditorApiSlotCount = 20;
static_assert(sizeof(OrtModelEditorApi) == 20 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateTensorTypeInfo) == 0 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateSparseTensorTypeInfo) == 1 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateMapTypeInfo) == 2 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateSequenceTypeInfo) == 3 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateOptionalTypeInfo) == 4 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateValueInfo) == 5 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateNode) == 6 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateGraph) == 7 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, SetGraphInputs) == 8 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, SetGraphOutputs) == 9 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, AddInitializerToGraph) == 10 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, AddNodeToGraph) == 11 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateModel) == 12 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, AddGraphToModel) == 13 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateSessionFromModel) == 14 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateModelEditorSession) == 15 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, CreateModelEditorSessionFromArray) == 16 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, SessionGetOpsetForDomain) == 17 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, ApplyModelToModelEditorSession) == 18 * sizeof(void*));
static_assert(offsetof(OrtModelEditorApi, FinalizeModelEditorSession) == 19 * sizeof(void*));

// OrtCompileApi: from OrtApi::GetCompileApi (slot 294); 16 slots.
struct OrtCompileApi {
  // 0, v22
  void (*ReleaseModelCompilationOptions)(OrtModelCompilationOptions* input);
  // 1, v22
  OrtStatus* (*CreateModelCompilationOptionsFromSessionOptions)(const OrtEnv* env, const OrtSessionOptions* session_options, OrtModelCompilationOptions** out);
  // 2, v22
  OrtStatus* (*ModelCompilationOptions_SetInputModelPath)(OrtModelCompilationOptions* model_compile_options, const ORTCHAR_T* input_model_path);
  // 3, v22
  OrtStatus* (*ModelCompilationOptions_SetInputModelFromBuffer)(OrtModelCompilationOptions* model_compile_options, const void* input_model_data, size_t input_model_data_size);
  // 4, v22
  OrtStatus* (*ModelCompilationOptions_SetOutputModelPath)(OrtModelCompilationOptions* model_compile_options, const ORTCHAR_T* output_model_path);
  // 5, v22
  OrtStatus* (*ModelCompilationOptions_SetOutputModelExternalInitializersFile)(OrtModelCompilationOptions* model_compile_options, const ORTCHAR_T* external_initializers_file_path, size_t external_initializers_size_threshold);
  // 6, v22
  OrtStatus* (*ModelCompilationOptions_SetOutputModelBuffer)(OrtModelCompilationOptions* model_compile_options, OrtAllocator* allocator, void** output_model_buffer_ptr, size_t* output_model_buffer_size_ptr);
  // 7, v22
  OrtStatus* (*ModelCompilationOptions_SetEpContextEmbedMode)(OrtModelCompilationOptions* model_compile_options, bool embed_ep_context_in_model);
  // 8, v22
  OrtStatus* (*CompileModel)(const OrtEnv* env, const OrtModelCompilationOptions* model_options);
  // 9, v23
  OrtStatus* (*ModelCompilationOptions_SetFlags)(OrtModelCompilationOptions* model_compile_options, uint32_t flags);
  // 10, v23
  OrtStatus* (*ModelCompilationOptions_SetEpContextBinaryInformation)(OrtModelCompilationOptions* model_compile_options, const ORTCHAR_T* output_directory, const ORTCHAR_T* model_name);
  // 11, v23
  OrtStatus* (*ModelCompilationOptions_SetGraphOptimizationLevel)(OrtModelCompilationOptions* model_compile_options, GraphOptimizationLevel graph_optimization_level);
  // 12, v23
  OrtStatus* (*ModelCompilationOptions_SetOutputModelWriteFunc)(OrtModelCompilationOptions* model_compile_options, OrtWriteBufferFunc write_func, void* state);
  // 13, v23
  OrtStatus* (*ModelCompilationOptions_SetOutputModelGetInitializerLocationFunc)(OrtModelCompilationOptions* model_compile_options, OrtGetInitializerLocationFunc get_initializer_location_func, void* state);
  // 14, v24
  OrtStatus* (*ModelCompilationOptions_SetInputModel)(OrtModelCompilationOptions* model_compile_options, const OrtModel* model);
  // 15, v29
  OrtStatus* (*ModelCompilationOptions_SetWeightlessEnabled)(OrtModelCompilationOptions* model_compile_options, bool use_weightless);
};
inline constexpr size_t kOrtCompileApiSlotCount = 16;
static_assert(sizeof(OrtCompileApi) == 16 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ReleaseModelCompilationOptions) == 0 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, CreateModelCompilationOptionsFromSessionOptions) == 1 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetInputModelPath) == 2 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetInputModelFromBuffer) == 3 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetOutputModelPath) == 4 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetOutputModelExternalInitializersFile) == 5 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetOutputModelBuffer) == 6 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetEpContextEmbedMode) == 7 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, CompileModel) == 8 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetFlags) == 9 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetEpContextBinaryInformation) == 10 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetGraphOptimizationLevel) == 11 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetOutputModelWriteFunc) == 12 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetOutputModelGetInitializerLocationFunc) == 13 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetInputModel) == 14 * sizeof(void*));
static_assert(offsetof(OrtCompileApi, ModelCompilationOptions_SetWeightlessEnabled) == 15 * sizeof(void*));

// OrtInteropApi: from OrtApi::GetInteropApi (slot 395); 13 slots.
struct OrtInteropApi {
  // 0, v24
  OrtStatus* (*CreateExternalResourceImporterForDevice)(const OrtEpDevice* ep_device, OrtExternalResourceImporter** out_importer);
  // 1, v24
  void (*ReleaseExternalResourceImporter)(OrtExternalResourceImporter* input);
  // 2, v24
  OrtStatus* (*CanImportMemory)(const OrtExternalResourceImporter* importer, OrtExternalMemoryHandleType handle_type, bool* out_supported);
  // 3, v24
  OrtStatus* (*ImportMemory)(OrtExternalResourceImporter* importer, const OrtExternalMemoryDescriptor* desc, OrtExternalMemoryHandle** out_handle);
  // 4, v24
  void (*ReleaseExternalMemoryHandle)(OrtExternalMemoryHandle* input);
  // 5, v24
  OrtStatus* (*CreateTensorFromMemory)(OrtExternalResourceImporter* importer, const OrtExternalMemoryHandle* mem_handle, const OrtExternalTensorDescriptor* tensor_desc, OrtValue** out_tensor);
  // 6, v24
  OrtStatus* (*CanImportSemaphore)(const OrtExternalResourceImporter* importer, OrtExternalSemaphoreType type, bool* out_supported);
  // 7, v24
  OrtStatus* (*ImportSemaphore)(OrtExternalResourceImporter* importer, const OrtExternalSemaphoreDescriptor* desc, OrtExternalSemaphoreHandle** out_handle);
  // 8, v24
  void (*ReleaseExternalSemaphoreHandle)(OrtExternalSemaphoreHandle* input);
  // 9, v24
  OrtStatus* (*WaitSemaphore)(OrtExternalResourceImporter* importer, OrtExternalSemaphoreHandle* semaphore_handle, OrtSyncStream* stream, uint64_t value);
  // 10, v24
  OrtStatus* (*SignalSemaphore)(OrtExternalResourceImporter* importer, OrtExternalSemaphoreHandle* semaphore_handle, OrtSyncStream* stream, uint64_t value);
  // 11, v25
  OrtStatus* (*InitGraphicsInteropForEpDevice)(const OrtEpDevice* ep_device, const OrtGraphicsInteropConfig* config);
  // 12, v25
  OrtStatus* (*DeinitGraphicsInteropForEpDevice)(const OrtEpDevice* ep_device);
};
inline constexpr size_t kOrtInteropApiSlotCount = 13;
static_assert(sizeof(OrtInteropApi) == 13 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, CreateExternalResourceImporterForDevice) == 0 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, ReleaseExternalResourceImporter) == 1 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, CanImportMemory) == 2 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, ImportMemory) == 3 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, ReleaseExternalMemoryHandle) == 4 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, CreateTensorFromMemory) == 5 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, CanImportSemaphore) == 6 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, ImportSemaphore) == 7 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, ReleaseExternalSemaphoreHandle) == 8 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, WaitSemaphore) == 9 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, SignalSemaphore) == 10 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, InitGraphicsInteropForEpDevice) == 11 * sizeof(void*));
static_assert(offsetof(OrtInteropApi, DeinitGraphicsInteropForEpDevice) == 12 * sizeof(void*));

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
