// The host's C types as the plug-in sees them: constants, enums, opaque handles,
// callback types and the plain-data structs passed across the boundary.
//
// The host is ONNX Runtime 1.30 on x86-64 Linux. We declare its binary interface
// ourselves; every value here is a fact of that ABI (numbers, order, sizes), the
// C++ spelling is ours. Enums are C enums, so each is declared with the 4-byte
// underlying type the C compiler gives it. Names keep the host's spelling so the
// code reads like the host's documentation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zendra_ort_sys {

// The newest table version the 1.30 host offers; GetApi(v) returns the same
// OrtApi for 1 <= v <= 30 and null above.
inline constexpr uint32_t kHostApiVersion = 30;
// The version the project asks for and declares in every table it hands out.
inline constexpr uint32_t kRequestedApiVersion = 29;

// ORTCHAR_T is char on Linux.
using ORTCHAR_T = char;

// ---------------------------------------------------------------------------
// Enums

// Element types 0..23 follow the ONNX TensorProto numbering and the host
// header's order. Element types 24-26 follow the binary: the 1.30 host takes
// them as ONNX numbers (24 FLOAT8E8M0, 25 UINT2, 26 INT2) wherever it is given
// an element type (tensor creation, type checks of inputs), not in the order a
// header copy lists them, so they carry explicit values. Where the host reports
// an element type, it uses that header order instead: see
// element_type_from_report below.
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN = 17,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ = 18,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2 = 19,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ = 20,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4 = 21,       // two values per byte
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4 = 22,        // two values per byte
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1 = 23,  // two values per byte
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E8M0 = 24,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2 = 25,  // four values per byte
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2 = 26,   // four values per byte
};

// The host reports element types 24-26 in its header's order (24 UINT2, 25
// INT2, 26 FLOAT8E8M0) from every query of a value's or a type info's element
// type (GetTensorElementType on infos of values and sessions,
// GetTensorElementTypeAndShapeDataReference), while it reads them in ONNX
// numbering. This turns a reported type into the ONNX number; the other types
// pass unchanged. An element type the caller stored itself with
// SetTensorElementType comes back as stored and needs no mapping.
constexpr ONNXTensorElementDataType element_type_from_report(ONNXTensorElementDataType reported) {
  switch (static_cast<int>(reported)) {
    case 24: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2;
    case 25: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2;
    case 26: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E8M0;
    default: return reported;
  }
}

enum ONNXType : int {
  ONNX_TYPE_UNKNOWN = 0,
  ONNX_TYPE_TENSOR = 1,
  ONNX_TYPE_SEQUENCE = 2,
  ONNX_TYPE_MAP = 3,
  ONNX_TYPE_OPAQUE = 4,
  ONNX_TYPE_SPARSETENSOR = 5,
  ONNX_TYPE_OPTIONAL = 6,
};

enum OrtErrorCode : int {
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,  // "wrong session state", not success
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11,
  ORT_MODEL_LOAD_CANCELED = 12,
  ORT_MODEL_REQUIRES_COMPILATION = 13,
  ORT_NOT_FOUND = 14,
  ORT_DEVICE_RESET = 15,
};

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum OrtMemType : int {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  OrtMemTypeCPU = OrtMemTypeCPUOutput,
  OrtMemTypeDefault = 0,
};

enum OrtAllocatorType : int {
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1,
  OrtReadOnlyAllocator = 2,
};

enum OrtMemoryInfoDeviceType : int {
  OrtMemoryInfoDeviceType_CPU = 0,
  OrtMemoryInfoDeviceType_GPU = 1,
  OrtMemoryInfoDeviceType_FPGA = 2,
  OrtMemoryInfoDeviceType_NPU = 3,
};

enum OrtDeviceMemoryType : int {
  OrtDeviceMemoryType_DEFAULT = 0,
  OrtDeviceMemoryType_HOST_ACCESSIBLE = 5,
};

enum OrtHardwareDeviceType : int {
  OrtHardwareDeviceType_CPU = 0,
  OrtHardwareDeviceType_GPU = 1,
  OrtHardwareDeviceType_NPU = 2,
};

enum OrtExecutionProviderDevicePolicy : int {
  OrtExecutionProviderDevicePolicy_DEFAULT = 0,
  OrtExecutionProviderDevicePolicy_PREFER_CPU = 1,
  OrtExecutionProviderDevicePolicy_PREFER_NPU = 2,
  OrtExecutionProviderDevicePolicy_PREFER_GPU = 3,
  OrtExecutionProviderDevicePolicy_MAX_PERFORMANCE = 4,
  OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY = 5,
  OrtExecutionProviderDevicePolicy_MIN_OVERALL_POWER = 6,
};

// Bit flags; bit 31 makes the C enum unsigned.
enum OrtDeviceEpIncompatibilityReason : uint32_t {
  OrtDeviceEpIncompatibility_NONE = 0,
  OrtDeviceEpIncompatibility_DRIVER_INCOMPATIBLE = 1,
  OrtDeviceEpIncompatibility_DEVICE_INCOMPATIBLE = 2,
  OrtDeviceEpIncompatibility_MISSING_DEPENDENCY = 4,
  OrtDeviceEpIncompatibility_UNKNOWN = 0x80000000u,
};

enum OrtOpAttrType : int {
  ORT_OP_ATTR_UNDEFINED = 0,
  ORT_OP_ATTR_INT = 1,
  ORT_OP_ATTR_INTS = 2,
  ORT_OP_ATTR_FLOAT = 3,
  ORT_OP_ATTR_FLOATS = 4,
  ORT_OP_ATTR_STRING = 5,
  ORT_OP_ATTR_STRINGS = 6,
  ORT_OP_ATTR_GRAPH = 7,
  ORT_OP_ATTR_TENSOR = 8,
};

enum OrtSparseFormat : int {
  ORT_SPARSE_UNDEFINED = 0,
  ORT_SPARSE_COO = 1,
  ORT_SPARSE_CSRC = 2,
  ORT_SPARSE_BLOCK_SPARSE = 4,
};

enum OrtSparseIndicesFormat : int {
  ORT_SPARSE_COO_INDICES = 0,
  ORT_SPARSE_CSR_INNER_INDICES = 1,
  ORT_SPARSE_CSR_OUTER_INDICES = 2,
  ORT_SPARSE_BLOCK_SPARSE_INDICES = 3,
};

enum GraphOptimizationLevel : int {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  ORT_ENABLE_LAYOUT = 3,
  ORT_ENABLE_ALL = 99,
};

enum ExecutionMode : int {
  ORT_SEQUENTIAL = 0,
  ORT_PARALLEL = 1,
};

enum OrtLanguageProjection : int {
  ORT_PROJECTION_C = 0,
  ORT_PROJECTION_CPLUSPLUS = 1,
  ORT_PROJECTION_CSHARP = 2,
  ORT_PROJECTION_PYTHON = 3,
  ORT_PROJECTION_JAVA = 4,
  ORT_PROJECTION_WINML = 5,
  ORT_PROJECTION_NODEJS = 6,
};

enum OrtCompiledModelCompatibility : int {
  OrtCompiledModelCompatibility_EP_NOT_APPLICABLE = 0,
  OrtCompiledModelCompatibility_EP_SUPPORTED_OPTIMAL = 1,
  OrtCompiledModelCompatibility_EP_SUPPORTED_PREFER_RECOMPILATION = 2,
  OrtCompiledModelCompatibility_EP_UNSUPPORTED = 3,
};

enum OrtCompileApiFlags : int {
  OrtCompileApiFlags_NONE = 0,
  OrtCompileApiFlags_ERROR_IF_NO_NODES_COMPILED = 1,
  OrtCompileApiFlags_ERROR_IF_OUTPUT_FILE_EXISTS = 2,
};

enum OrtCustomOpInputOutputCharacteristic : int {
  INPUT_OUTPUT_REQUIRED = 0,
  INPUT_OUTPUT_OPTIONAL = 1,
  INPUT_OUTPUT_VARIADIC = 2,
};

enum OrtCudnnConvAlgoSearch : int {
  OrtCudnnConvAlgoSearchExhaustive = 0,
  OrtCudnnConvAlgoSearchHeuristic = 1,
  OrtCudnnConvAlgoSearchDefault = 2,
};

enum OrtEpDataLayout : int {
  OrtEpDataLayout_NCHW = 0,
  OrtEpDataLayout_NHWC = 1,
  OrtEpDataLayout_Default = OrtEpDataLayout_NCHW,
};

enum OrtGraphCaptureNodeAssignmentPolicy : int {
  OrtGraphCaptureNodeAssignmentPolicy_ALL_NODES_ON_EP = 0,
  OrtGraphCaptureNodeAssignmentPolicy_ALLOW_CPU_FOR_SHAPES = 1,
};

enum OrtWeightlessSupport : int {
  OrtWeightlessSupport_NONE = 0,
  OrtWeightlessSupport_EXTERNAL_ONLY = 1,
  OrtWeightlessSupport_ALL = 2,
};

enum OrtProfilingEventCategory : int {
  OrtProfilingEventCategory_SESSION = 0,
  OrtProfilingEventCategory_NODE = 1,
  OrtProfilingEventCategory_KERNEL = 2,
  OrtProfilingEventCategory_API = 3,
};

enum OrtResourceCountKind : int {
  OrtResourceCountKind_None = 0,
  OrtResourceCountKind_TotalBytes = 1,
};

enum OrtExternalMemoryHandleType : int {
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_RESOURCE = 0,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_HEAP = 1,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_MEMORY_WIN32 = 2,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_MEMORY_OPAQUE_FD = 3,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION = 4,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_VK_MEMORY_WIN32 = ORT_EXTERNAL_MEMORY_HANDLE_TYPE_MEMORY_WIN32,
  ORT_EXTERNAL_MEMORY_HANDLE_TYPE_VK_MEMORY_OPAQUE_FD = ORT_EXTERNAL_MEMORY_HANDLE_TYPE_MEMORY_OPAQUE_FD,
};

enum OrtExternalSemaphoreType : int {
  ORT_EXTERNAL_SEMAPHORE_D3D12_FENCE = 0,
  ORT_EXTERNAL_SEMAPHORE_VK_TIMELINE_SEMAPHORE_WIN32 = 1,
  ORT_EXTERNAL_SEMAPHORE_VK_TIMELINE_SEMAPHORE_OPAQUE_FD = 2,
};

enum OrtGraphicsApi : int {
  ORT_GRAPHICS_API_NONE = 0,
  ORT_GRAPHICS_API_D3D12 = 1,
  ORT_GRAPHICS_API_VULKAN = 2,
};

// ---------------------------------------------------------------------------
// Opaque handles: the host owns their layout; we only ever hold pointers.

struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtIoBinding;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMapTypeInfo;
struct OrtSequenceTypeInfo;
struct OrtOptionalTypeInfo;
struct OrtSessionOptions;
struct OrtCustomOpDomain;
struct OrtModelMetadata;
struct OrtThreadPoolParams;
struct OrtThreadingOptions;
struct OrtArenaCfg;
struct OrtPrepackedWeightsContainer;
struct OrtTensorRTProviderOptionsV2;
struct OrtNvTensorRtRtxProviderOptions;
struct OrtCUDAProviderOptionsV2;
struct OrtCANNProviderOptions;
struct OrtDnnlProviderOptions;
struct OrtOp;
struct OrtOpAttr;
struct OrtLogger;
struct OrtShapeInferContext;
struct OrtLoraAdapter;
struct OrtValueInfo;
struct OrtNode;
struct OrtGraph;
struct OrtModel;
struct OrtModelCompilationOptions;
struct OrtHardwareDevice;
struct OrtEpDevice;
struct OrtKeyValuePairs;  // only through OrtApi slots 295..300
struct OrtSyncStream;
struct OrtExternalInitializerInfo;
struct OrtExternalResourceImporter;
struct OrtDeviceEpIncompatibilityDetails;
struct OrtEpAssignedSubgraph;
struct OrtEpAssignedNode;
struct OrtKernelInfo;
struct OrtKernelContext;
struct OrtEpGraphSupportInfo;
struct OrtMemoryDevice;
struct OrtNodeComputeContext;
struct OrtOpSchema;
struct OrtOpSchemaTypeConstraint;
struct OrtProfilingEventsContainer;
struct OrtProfilingEvent;
struct OrtKernelRegistry;
struct OrtKernelDefBuilder;
struct OrtKernelDef;
struct OrtDataType;
struct OrtSharedPrePackedWeightCache;

// Structs of the host whose layout the project never needs: legacy provider
// option records, the training table and the custom-op record. Pointers only.
struct OrtCUDAProviderOptions;
struct OrtROCMProviderOptions;
struct OrtOpenVINOProviderOptions;
struct OrtTensorRTProviderOptions;
struct OrtMIGraphXProviderOptions;
struct OrtTrainingApi;
struct OrtCustomOp;

// Function tables of the host (ort_tables.h) and the records a plug-in fills
// (ort_plugin.h).
struct OrtApiBase;
struct OrtApi;
struct OrtEpApi;
struct OrtModelEditorApi;
struct OrtCompileApi;
struct OrtInteropApi;
struct OrtEpFactory;
struct OrtEp;
struct OrtNodeComputeInfo;
struct OrtNodeFusionOptions;
struct OrtAllocator;
struct OrtDataTransferImpl;
struct OrtSyncStreamImpl;
struct OrtSyncNotificationImpl;
struct OrtKernelImpl;
struct OrtLoopKernelHelper;
struct OrtScanKernelHelper;
struct OrtEpProfilerImpl;
struct OrtExternalResourceImporterImpl;
struct OrtExternalMemoryHandle;
struct OrtExternalSemaphoreHandle;

// ---------------------------------------------------------------------------
// Callback types

using OrtStatusPtr = OrtStatus*;  // null = success

using OrtLoggingFunction = void (*)(void* param, OrtLoggingLevel severity, const char* category,
                                    const char* logid, const char* code_location, const char* message);
using EpSelectionDelegate = OrtStatus* (*)(const OrtEpDevice** ep_devices, size_t num_devices,
                                           const OrtKeyValuePairs* model_metadata,
                                           const OrtKeyValuePairs* runtime_metadata,
                                           const OrtEpDevice** selected, size_t max_selected,
                                           size_t* num_selected, void* state);
using RunAsyncCallbackFn = void (*)(void* user_data, OrtValue** outputs, size_t num_outputs,
                                    OrtStatus* status);
using RegisterCustomOpsFn = OrtStatus* (*)(OrtSessionOptions* options, const OrtApiBase* api);
using OrtWriteBufferFunc = OrtStatus* (*)(void* state, const void* buffer, size_t buffer_num_bytes);
using OrtGetInitializerLocationFunc = OrtStatus* (*)(void* state, const char* initializer_name,
                                                     const OrtValue* initializer_value,
                                                     const OrtExternalInitializerInfo* external_info,
                                                     OrtExternalInitializerInfo** new_external_info);
using OrtThreadWorkerFn = void (*)(void* param);
struct OrtCustomHandleType;
using OrtCustomThreadHandle = const OrtCustomHandleType*;
using OrtCustomCreateThreadFn = OrtCustomThreadHandle (*)(void* options, OrtThreadWorkerFn fn, void* param);
using OrtCustomJoinThreadFn = void (*)(OrtCustomThreadHandle handle);
using OrtThreadPoolWorkEnqueueFn = void* (*)(void* user_context);
using OrtThreadPoolWorkStartFn = void (*)(void* user_context, void* enqueue_data);
using OrtThreadPoolWorkStopFn = void (*)(void* user_context, void* enqueue_data);
using OrtThreadPoolWorkAbandonFn = void (*)(void* user_context, void* enqueue_data);
using OrtExperimentalFnPtr = void (*)();
using OrtKernelCreateFunc = OrtStatus* (*)(void* kernel_create_func_state, const OrtKernelInfo* info,
                                           OrtKernelImpl** kernel_out);

// ---------------------------------------------------------------------------
// Plain-data structs passed into the host. `version` members are set to the
// API version the caller was written against.

struct OrtEnvCreationOptions {
  uint32_t version;
  int32_t logging_severity_level;
  const char* log_id;
  OrtLoggingFunction custom_logging_function;
  void* custom_logging_param;
  const OrtThreadingOptions* threading_options;
  const OrtKeyValuePairs* config_entries;
};
static_assert(sizeof(OrtEnvCreationOptions) == 48);
static_assert(offsetof(OrtEnvCreationOptions, logging_severity_level) == 4);
static_assert(offsetof(OrtEnvCreationOptions, log_id) == 8);
static_assert(offsetof(OrtEnvCreationOptions, config_entries) == 40);

struct OrtThreadPoolCallbacksConfig {
  uint32_t version;
  OrtThreadPoolWorkEnqueueFn on_enqueue;
  OrtThreadPoolWorkStartFn on_start_work;
  OrtThreadPoolWorkStopFn on_stop_work;
  OrtThreadPoolWorkAbandonFn on_abandon;
  void* user_context;
};
static_assert(sizeof(OrtThreadPoolCallbacksConfig) == 48);
static_assert(offsetof(OrtThreadPoolCallbacksConfig, on_enqueue) == 8);
static_assert(offsetof(OrtThreadPoolCallbacksConfig, user_context) == 40);

struct OrtGraphicsInteropConfig {
  uint32_t version;
  OrtGraphicsApi graphics_api;
  void* command_queue;
  const OrtKeyValuePairs* additional_options;
};
static_assert(sizeof(OrtGraphicsInteropConfig) == 24);
static_assert(offsetof(OrtGraphicsInteropConfig, graphics_api) == 4);
static_assert(offsetof(OrtGraphicsInteropConfig, additional_options) == 16);

struct OrtExternalMemoryDescriptor {
  uint32_t version;
  OrtExternalMemoryHandleType handle_type;
  void* native_handle;
  size_t size_bytes;
  size_t offset_bytes;
};
static_assert(sizeof(OrtExternalMemoryDescriptor) == 32);
static_assert(offsetof(OrtExternalMemoryDescriptor, handle_type) == 4);
static_assert(offsetof(OrtExternalMemoryDescriptor, offset_bytes) == 24);

struct OrtExternalSemaphoreDescriptor {
  uint32_t version;
  OrtExternalSemaphoreType type;
  void* native_handle;
};
static_assert(sizeof(OrtExternalSemaphoreDescriptor) == 16);
static_assert(offsetof(OrtExternalSemaphoreDescriptor, native_handle) == 8);

struct OrtExternalTensorDescriptor {
  uint32_t version;
  ONNXTensorElementDataType element_type;
  const int64_t* shape;
  size_t rank;
  size_t offset_bytes;
};
static_assert(sizeof(OrtExternalTensorDescriptor) == 32);
static_assert(offsetof(OrtExternalTensorDescriptor, element_type) == 4);
static_assert(offsetof(OrtExternalTensorDescriptor, offset_bytes) == 24);

struct OrtResourceCount {
  uint32_t kind;  // an OrtResourceCountKind
  uint32_t reserved;
  union {
    uint64_t total_bytes;
    uint64_t reserved_words[6];
  };
};
static_assert(sizeof(OrtResourceCount) == 56);
static_assert(offsetof(OrtResourceCount, total_bytes) == 8);

}  // namespace zendra_ort_sys
