// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit.
//
// The tables the host's main table hands out, as exact slot lists.
// A slot is the 0-based index of a function pointer in its table; tables only
// grow at the end, so a slot never moves. The comment before each slot gives
// its index and the API version that added it; every slot offset is checked
// after its struct.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host_api/ort_types.h"

namespace zendra_ort_sys {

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

}  // namespace zendra_ort_sys
