#include "fake_host.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "ep_plugin/status.h"

namespace tarnel_ep_plugin::testing {

namespace {

FakeHost* g_host = nullptr;

struct FakeStatus {
  int code;
  std::string message;
};

struct FakeKeyValues {};
struct FakeRegistry {};
struct FakeBuilder {
  FakeHost::KernelDef def;
};
struct FakeDef {
  FakeHost::KernelDef def;
};
struct FakeEpDevice {
  std::vector<const ort::OrtMemoryInfo*> memory;
};
struct FakeDataType {
  int elem;
};

template <class T, class H>
T* as(H* h) {
  return reinterpret_cast<T*>(const_cast<std::remove_const_t<H>*>(h));
}

ort::OrtStatus* fail_if(const char* name) { return g_host->maybe_fail(name); }

#define FAKE_FAIL(name) \
  if (ort::OrtStatus* s_ = fail_if(name)) return s_

const FakeMemInfo* mem_of(const FakeValue* v) { return v->mem ? v->mem : &g_host->cpu_mem; }

// An entry's name as a template argument.
template <size_t N>
struct EntryName {
  char text[N];
  constexpr EntryName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
};

template <class M>
struct MemberOf;
template <class Owner, class T>
struct MemberOf<T Owner::*> {
  using Record = Owner;
};
template <auto member>
using RecordOf = typename MemberOf<decltype(member)>::Record;

// The count-and-list entry pairs over one of a record's handle vectors: the
// count, and up to n handles copied out.
template <EntryName name, auto list, class Handle>
ort::OrtStatus* list_count(const Handle* h, size_t* n) {
  FAKE_FAIL(name.text);
  *n = (as<RecordOf<list>>(h)->*list).size();
  return nullptr;
}
template <EntryName name, auto list, class Handle, class Item>
ort::OrtStatus* list_items(const Handle* h, const Item** out, size_t n) {
  FAKE_FAIL(name.text);
  const auto& v = as<RecordOf<list>>(h)->*list;
  for (size_t i = 0; i < n && i < v.size(); ++i) out[i] = reinterpret_cast<const Item*>(v[i]);
  return nullptr;
}

// An entry reading one field of a record into `out`.
template <EntryName name, auto field, class Handle, class Out>
ort::OrtStatus* field_of(const Handle* h, Out* out) {
  FAKE_FAIL(name.text);
  *out = static_cast<Out>(as<RecordOf<field>>(h)->*field);
  return nullptr;
}

// An entry reading a string field; with `null_flag`, null where the record
// sets that flag.
template <EntryName name, auto text, auto null_flag = nullptr, class Handle>
ort::OrtStatus* text_of(const Handle* h, const char** out) {
  FAKE_FAIL(name.text);
  const auto* record = as<RecordOf<text>>(h);
  if constexpr (std::is_null_pointer_v<decltype(null_flag)>) {
    *out = (record->*text).c_str();
  } else {
    *out = record->*null_flag ? nullptr : (record->*text).c_str();
  }
  return nullptr;
}

// Records the fake makes and the host releases, counted while alive.
template <EntryName name, class Fake, auto live, class Handle>
ort::OrtStatus* create_counted(Handle** out) {
  FAKE_FAIL(name.text);
  ++(g_host->*live);
  *out = reinterpret_cast<Handle*>(new Fake);
  return nullptr;
}
template <class Fake, auto live, class Handle>
void release_counted(Handle* h) {
  if (!h) return;
  --(g_host->*live);
  delete as<Fake>(h);
}

// A kernel-definition builder entry storing its text into the definition.
template <EntryName name, auto field>
ort::OrtStatus* set_def(ort::OrtKernelDefBuilder* b, const char* text) {
  FAKE_FAIL(name.text);
  as<FakeBuilder>(b)->def.*field = text;
  return nullptr;
}

// Installs `impl` as the table's entry `name`, failing under that name.
#define FAKE_ENTRY(table, name, impl, ...) (table).name = impl<#name, __VA_ARGS__>
#define FAKE_LIST(table, count, items, list) \
  FAKE_ENTRY(table, count, list_count, list); \
  FAKE_ENTRY(table, items, list_items, list)

void fill_status_api(ort::OrtApi& a) {
  a.CreateStatus = [](ort::OrtErrorCode code, const char* msg) -> ort::OrtStatus* {
    return g_host->make_status(code, msg ? msg : "");
  };
  a.GetErrorCode = [](const ort::OrtStatus* s) { return static_cast<ort::OrtErrorCode>(as<FakeStatus>(s)->code); };
  a.GetErrorMessage = [](const ort::OrtStatus* s) -> const char* { return as<FakeStatus>(s)->message.c_str(); };
  a.ReleaseStatus = release_counted<FakeStatus, &FakeHost::live_statuses>;
  // Any non-null logger handle is the one logger; it keeps what it is told.
  a.Logger_LogMessage = [](const ort::OrtLogger*, ort::OrtLoggingLevel level, const char* message, const char*, int,
                           const char*) -> ort::OrtStatus* {
    FAKE_FAIL("Logger_LogMessage");
    g_host->logged.emplace_back(static_cast<int>(level), message ? message : "");
    return nullptr;
  };
  a.Logger_GetLoggingSeverityLevel = [](const ort::OrtLogger*, ort::OrtLoggingLevel* out) -> ort::OrtStatus* {
    FAKE_FAIL("Logger_GetLoggingSeverityLevel");
    *out = static_cast<ort::OrtLoggingLevel>(g_host->log_level);
    return nullptr;
  };
}

void fill_graph_api(ort::OrtApi& a) {
  FAKE_LIST(a, Graph_GetNumNodes, Graph_GetNodes, &FakeGraph::nodes);
  FAKE_LIST(a, Graph_GetNumInputs, Graph_GetInputs, &FakeGraph::inputs);
  FAKE_LIST(a, Graph_GetNumOutputs, Graph_GetOutputs, &FakeGraph::outputs);
  FAKE_LIST(a, Graph_GetNumInitializers, Graph_GetInitializers, &FakeGraph::initializers);
  a.Graph_GetParentNode = [](const ort::OrtGraph* g, const ort::OrtNode** out) -> ort::OrtStatus* {
    FAKE_FAIL("Graph_GetParentNode");
    *out = reinterpret_cast<const ort::OrtNode*>(as<FakeGraph>(g)->parent);
    return nullptr;
  };
}

void fill_node_api(ort::OrtApi& a) {
  FAKE_ENTRY(a, Node_GetOperatorType, text_of, &FakeNode::op, &FakeNode::null_op);
  FAKE_ENTRY(a, Node_GetDomain, text_of, &FakeNode::domain, &FakeNode::null_domain);
  FAKE_ENTRY(a, Node_GetName, text_of, &FakeNode::name);
  FAKE_ENTRY(a, Node_GetSinceVersion, field_of, &FakeNode::since);
  FAKE_LIST(a, Node_GetNumInputs, Node_GetInputs, &FakeNode::inputs);
  FAKE_LIST(a, Node_GetNumOutputs, Node_GetOutputs, &FakeNode::outputs);
  FAKE_LIST(a, Node_GetNumAttributes, Node_GetAttributes, &FakeNode::attrs);
  FAKE_ENTRY(a, OpAttr_GetName, text_of, &FakeAttr::name, &FakeAttr::null_name);
  FAKE_ENTRY(a, OpAttr_GetType, field_of, &FakeAttr::type);
  // Like the host: a buffer too small reports the size it needs and fails.
  a.ReadOpAttr = [](const ort::OrtOpAttr* at, ort::OrtOpAttrType type, void* data, size_t len,
                    size_t* out) -> ort::OrtStatus* {
    FAKE_FAIL("ReadOpAttr");
    const FakeAttr* attr = as<FakeAttr>(at);
    if (type != attr->type) return g_host->make_status(ort::ORT_INVALID_ARGUMENT, "attribute type mismatch");
    *out = attr->payload.size();
    if (!data || len < attr->payload.size()) return g_host->make_status(ort::ORT_INVALID_ARGUMENT, "buffer too small");
    if (!attr->payload.empty()) std::memcpy(data, attr->payload.data(), attr->payload.size());
    return nullptr;
  };
}

void fill_value_api(ort::OrtApi& a) {
  FAKE_ENTRY(a, GetValueInfoName, text_of, &FakeValueInfo::name, &FakeValueInfo::null_name);
  a.GetValueInfoTypeInfo = [](const ort::OrtValueInfo* vi, const ort::OrtTypeInfo** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetValueInfoTypeInfo");
    const FakeValueInfo* info = as<FakeValueInfo>(vi);
    *out = info->type ? reinterpret_cast<const ort::OrtTypeInfo*>(&*info->type) : nullptr;
    return nullptr;
  };
  a.CastTypeInfoToTensorInfo = [](const ort::OrtTypeInfo* ti, const ort::OrtTensorTypeAndShapeInfo** out)
      -> ort::OrtStatus* {
    FAKE_FAIL("CastTypeInfoToTensorInfo");
    const FakeTypeInfo* t = as<FakeTypeInfo>(ti);
    *out = t->tensor ? reinterpret_cast<const ort::OrtTensorTypeAndShapeInfo*>(t) : nullptr;
    return nullptr;
  };
  FAKE_ENTRY(a, GetTensorElementType, field_of, &FakeTypeInfo::elem);
  FAKE_ENTRY(a, GetDimensionsCount, list_count, &FakeTypeInfo::dims);
  a.GetDimensions = [](const ort::OrtTensorTypeAndShapeInfo* ti, int64_t* out, size_t n) -> ort::OrtStatus* {
    FAKE_FAIL("GetDimensions");
    const auto& d = as<FakeTypeInfo>(ti)->dims;
    for (size_t i = 0; i < n && i < d.size(); ++i) out[i] = d[i];
    return nullptr;
  };
  a.ValueInfo_GetInitializerValue = [](const ort::OrtValueInfo* vi, const ort::OrtValue** out) -> ort::OrtStatus* {
    FAKE_FAIL("ValueInfo_GetInitializerValue");
    *out = reinterpret_cast<const ort::OrtValue*>(as<FakeValueInfo>(vi)->initializer);
    return nullptr;
  };
  FAKE_ENTRY(a, ValueInfo_IsConstantInitializer, field_of, &FakeValueInfo::constant);
  // A value's type-and-shape info is a fresh FakeTypeInfo the caller releases.
  a.GetTensorTypeAndShape = [](const ort::OrtValue* v, ort::OrtTensorTypeAndShapeInfo** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorTypeAndShape");
    const FakeValue* value = as<FakeValue>(v);
    *out = reinterpret_cast<ort::OrtTensorTypeAndShapeInfo*>(new FakeTypeInfo{true, value->elem, value->dims});
    return nullptr;
  };
  a.ReleaseTensorTypeAndShapeInfo = [](ort::OrtTensorTypeAndShapeInfo* ti) { delete as<FakeTypeInfo>(ti); };
  a.GetTensorShapeElementCount = [](const ort::OrtTensorTypeAndShapeInfo* ti, size_t* out) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorShapeElementCount");
    size_t n = 1;
    for (int64_t d : as<FakeTypeInfo>(ti)->dims) n *= static_cast<size_t>(d);
    *out = n;
    return nullptr;
  };
  a.GetTensorData = [](const ort::OrtValue* v, const void** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorData");
    *out = as<FakeValue>(v)->data();
    return nullptr;
  };
  a.GetTensorMutableData = [](ort::OrtValue* v, void** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorMutableData");
    *out = as<FakeValue>(v)->data();
    return nullptr;
  };
  a.GetTensorElementTypeAndShapeDataReference = [](const ort::OrtValue* v, ort::ONNXTensorElementDataType* type,
                                                   const int64_t** dims, size_t* count) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorElementTypeAndShapeDataReference");
    const FakeValue* value = as<FakeValue>(v);
    *type = static_cast<ort::ONNXTensorElementDataType>(value->elem);
    *dims = value->dims.empty() ? nullptr : value->dims.data();
    *count = value->dims.size();
    return nullptr;
  };
}

void fill_kernel_context_api(ort::OrtApi& a) {
  FAKE_ENTRY(a, KernelContext_GetInputCount, list_count, &FakeKernelContext::inputs);
  a.KernelContext_GetInput = [](const ort::OrtKernelContext* c, size_t i, const ort::OrtValue** out) -> ort::OrtStatus* {
    FAKE_FAIL("KernelContext_GetInput");
    auto& in = as<FakeKernelContext>(c)->inputs;
    if (i >= in.size()) return g_host->make_status(ort::ORT_INVALID_ARGUMENT, "input index out of range");
    *out = reinterpret_cast<const ort::OrtValue*>(in[i]);
    return nullptr;
  };
  a.KernelContext_GetOutput = [](ort::OrtKernelContext* c, size_t i, const int64_t* dims, size_t n,
                                 ort::OrtValue** out) -> ort::OrtStatus* {
    FAKE_FAIL("KernelContext_GetOutput");
    auto* ctx = as<FakeKernelContext>(c);
    auto v = std::make_unique<FakeValue>();
    v->dims.assign(dims, dims + n);
    size_t count = 1;
    for (size_t k = 0; k < n; ++k) count *= static_cast<size_t>(dims[k]);
    v->bytes.assign(count * 16, 0xAB);  // room for any element type; tests read what the kernel wrote
    v->null_data = count == 0;
    v->mem = ctx->output_mem;
    if (ctx->output_mem && ctx->output_mem->device_type != 0 && ctx->device_memory && count != 0)
      v->external = ctx->device_memory(*ctx->output_mem, count * 16);
    *out = reinterpret_cast<ort::OrtValue*>(v.get());
    ctx->outputs[i] = std::move(v);
    return nullptr;
  };
  a.KernelContext_GetScratchBuffer = [](const ort::OrtKernelContext* c, const ort::OrtMemoryInfo* m, size_t bytes,
                                        void** out) -> ort::OrtStatus* {
    FAKE_FAIL("KernelContext_GetScratchBuffer");
    auto* ctx = as<FakeKernelContext>(c);
    const FakeMemInfo* mem = as<FakeMemInfo>(m);
    ctx->scratch_memory.push_back(mem ? mem->name : "null");
    if (mem && mem->device_type != 0 && ctx->device_memory) {
      *out = ctx->device_memory(*mem, bytes);
      return nullptr;
    }
    ctx->scratch.emplace_back(bytes + 128, 0);
    // Deliberately 16 bytes past a 64-byte boundary, so alignment is exercised.
    const auto addr = reinterpret_cast<uintptr_t>(ctx->scratch.back().data());
    *out = reinterpret_cast<void*>(((addr + 63) & ~uintptr_t{63}) + 16);
    return nullptr;
  };
  a.KernelContext_ParallelFor = [](const ort::OrtKernelContext* c, void (*fn)(void*, size_t), size_t total,
                                   size_t, void* user) -> ort::OrtStatus* {
    auto* ctx = as<FakeKernelContext>(c);
    ++ctx->parallel_calls;
    ctx->last_parallel_total = total;
    ctx->parallel_totals.push_back(total);
    switch (ctx->parallel) {
      case FakeKernelContext::Parallel::Fail:
        return g_host->make_status(ort::ORT_FAIL, "parallel for refused");
      case FakeKernelContext::Parallel::Inline:
        for (size_t i = 0; i < total; ++i) fn(user, i);
        return nullptr;
      case FakeKernelContext::Parallel::Threads: {
        // Task 0 on the caller, the rest on one other thread.
        std::thread other([&] {
          for (size_t i = 1; i < total; ++i) fn(user, i);
        });
        if (total > 0) fn(user, 0);
        other.join();
        return nullptr;
      }
      case FakeKernelContext::Parallel::Spread: {
        // The caller starts its task at once, as a pool's caller does, while
        // the others are still being started.
        std::thread starter([=] {
          std::vector<std::thread> others;
          for (size_t i = 1; i < total; ++i) others.emplace_back([=] { fn(user, i); });
          for (std::thread& t : others) t.join();
        });
        if (total > 0) fn(user, 0);
        starter.join();
        return nullptr;
      }
      case FakeKernelContext::Parallel::Elsewhere: {
        std::thread other([&] {
          for (size_t i = 0; i < total; ++i) fn(user, i);
        });
        other.join();
        return nullptr;
      }
    }
    return nullptr;
  };
  a.GetTensorMemoryInfo = [](const ort::OrtValue* v, const ort::OrtMemoryInfo** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetTensorMemoryInfo");
    *out = reinterpret_cast<const ort::OrtMemoryInfo*>(mem_of(as<FakeValue>(v)));
    return nullptr;
  };
  a.MemoryInfoGetDeviceType = [](const ort::OrtMemoryInfo* m, ort::OrtMemoryInfoDeviceType* out) {
    *out = static_cast<ort::OrtMemoryInfoDeviceType>(as<FakeMemInfo>(m)->device_type);
  };
  FAKE_ENTRY(a, MemoryInfoGetName, text_of, &FakeMemInfo::name);
  FAKE_ENTRY(a, MemoryInfoGetId, field_of, &FakeMemInfo::id);
  a.CompareMemoryInfo = [](const ort::OrtMemoryInfo* x, const ort::OrtMemoryInfo* y, int* out) -> ort::OrtStatus* {
    FAKE_FAIL("CompareMemoryInfo");
    const FakeMemInfo* p = as<FakeMemInfo>(x);
    const FakeMemInfo* q = as<FakeMemInfo>(y);
    *out = p->name == q->name && p->device_type == q->device_type && p->id == q->id ? 0 : -1;
    return nullptr;
  };
}

void fill_factory_api(ort::OrtApi& a) {
  a.GetEpApi = []() -> const ort::OrtEpApi* { return &g_host->ep_api; };
  a.HardwareDevice_Type = [](const ort::OrtHardwareDevice* d) {
    return static_cast<ort::OrtHardwareDeviceType>(as<FakeHardwareDevice>(d)->type);
  };
  a.HardwareDevice_VendorId = [](const ort::OrtHardwareDevice* d) { return as<FakeHardwareDevice>(d)->vendor; };
  a.CreateKeyValuePairs = [](ort::OrtKeyValuePairs** out) {
    ++g_host->live_key_values;
    *out = reinterpret_cast<ort::OrtKeyValuePairs*>(new FakeKeyValues);
  };
  a.ReleaseKeyValuePairs = release_counted<FakeKeyValues, &FakeHost::live_key_values>;
  a.CreateMemoryInfo_V2 = [](const char* name, ort::OrtMemoryInfoDeviceType type, uint32_t, int32_t id,
                             ort::OrtDeviceMemoryType, size_t, ort::OrtAllocatorType,
                             ort::OrtMemoryInfo** out) -> ort::OrtStatus* {
    FAKE_FAIL("CreateMemoryInfo_V2");
    ++g_host->live_memory_infos;
    *out = reinterpret_cast<ort::OrtMemoryInfo*>(new FakeMemInfo{name, static_cast<int>(type), id});
    return nullptr;
  };
  a.ReleaseMemoryInfo = release_counted<FakeMemInfo, &FakeHost::live_memory_infos>;
  a.GetAllocatorWithDefaultOptions = [](ort::OrtAllocator** out) -> ort::OrtStatus* {
    FAKE_FAIL("GetAllocatorWithDefaultOptions");
    static ort::OrtAllocator allocator{};
    *out = &allocator;
    return nullptr;
  };
}

void fill_ep_api(ort::OrtEpApi& e) {
  e.CreateEpDevice = [](ort::OrtEpFactory*, const ort::OrtHardwareDevice*, const ort::OrtKeyValuePairs*,
                        const ort::OrtKeyValuePairs*, ort::OrtEpDevice** out) -> ort::OrtStatus* {
    FAKE_FAIL("CreateEpDevice");
    ++g_host->ep_devices_created;
    static std::deque<FakeEpDevice> devices;
    devices.emplace_back();
    *out = reinterpret_cast<ort::OrtEpDevice*>(&devices.back());
    return nullptr;
  };
  e.EpDevice_AddAllocatorInfo = [](ort::OrtEpDevice* d, const ort::OrtMemoryInfo* m) -> ort::OrtStatus* {
    FAKE_FAIL("EpDevice_AddAllocatorInfo");
    as<FakeEpDevice>(d)->memory.push_back(m);
    return nullptr;
  };
  // A value's memory device is its memory info itself.
  e.Value_GetMemoryDevice = [](const ort::OrtValue* v) -> const ort::OrtMemoryDevice* {
    const FakeValue* value = as<FakeValue>(v);
    if (value->unknown_device) return nullptr;
    return reinterpret_cast<const ort::OrtMemoryDevice*>(mem_of(value));
  };
  e.MemoryDevice_GetDeviceType = [](const ort::OrtMemoryDevice* d) {
    return static_cast<ort::OrtMemoryInfoDeviceType>(as<FakeMemInfo>(d)->device_type);
  };
  e.MemoryDevice_GetDeviceId = [](const ort::OrtMemoryDevice* d) {
    return static_cast<uint32_t>(as<FakeMemInfo>(d)->id);
  };
  e.EpGraphSupportInfo_AddNodesToFuse = [](ort::OrtEpGraphSupportInfo*, const ort::OrtNode* const* nodes, size_t n,
                                           const ort::OrtNodeFusionOptions*) -> ort::OrtStatus* {
    FAKE_FAIL("EpGraphSupportInfo_AddNodesToFuse");
    g_host->fused.emplace_back(nodes, nodes + n);
    return nullptr;
  };
  FAKE_ENTRY(e, CreateKernelRegistry, create_counted, FakeRegistry, &FakeHost::live_registries);
  e.ReleaseKernelRegistry = release_counted<FakeRegistry, &FakeHost::live_registries>;
  FAKE_ENTRY(e, CreateKernelDefBuilder, create_counted, FakeBuilder, &FakeHost::live_builders);
  e.ReleaseKernelDefBuilder = release_counted<FakeBuilder, &FakeHost::live_builders>;
  e.KernelDefBuilder_SetOperatorType = set_def<"SetOperatorType", &FakeHost::KernelDef::op>;
  e.KernelDefBuilder_SetDomain = set_def<"SetDomain", &FakeHost::KernelDef::domain>;
  e.KernelDefBuilder_SetSinceVersion = [](ort::OrtKernelDefBuilder* b, int since, int end) -> ort::OrtStatus* {
    FAKE_FAIL("SetSinceVersion");
    as<FakeBuilder>(b)->def.since = since;
    as<FakeBuilder>(b)->def.end = end;
    return nullptr;
  };
  e.KernelDefBuilder_SetExecutionProvider = set_def<"SetExecutionProvider", &FakeHost::KernelDef::ep>;
  e.KernelDefBuilder_AddTypeConstraint = [](ort::OrtKernelDefBuilder* b, const char* name,
                                            const ort::OrtDataType* const* types, size_t n) -> ort::OrtStatus* {
    FAKE_FAIL("AddTypeConstraint");
    auto& def = as<FakeBuilder>(b)->def;
    if (std::string(name) != "T") return g_host->make_status(ort::ORT_FAIL, "unexpected constraint name");
    def.has_constraint = true;
    for (size_t i = 0; i < n; ++i) def.types.push_back(as<FakeDataType>(types[i])->elem);
    return nullptr;
  };
  e.KernelDefBuilder_Build = [](ort::OrtKernelDefBuilder* b, ort::OrtKernelDef** out) -> ort::OrtStatus* {
    FAKE_FAIL("KernelDefBuilder_Build");
    ++g_host->live_defs;
    *out = reinterpret_cast<ort::OrtKernelDef*>(new FakeDef{as<FakeBuilder>(b)->def});
    return nullptr;
  };
  e.ReleaseKernelDef = release_counted<FakeDef, &FakeHost::live_defs>;
  e.KernelRegistry_AddKernel = [](ort::OrtKernelRegistry*, const ort::OrtKernelDef* d, ort::OrtKernelCreateFunc,
                                  void*) -> ort::OrtStatus* {
    FAKE_FAIL("AddKernel");
    g_host->kernel_defs.push_back(as<FakeDef>(d)->def);
    return nullptr;
  };
  e.GetTensorDataType = [](ort::ONNXTensorElementDataType elem, const ort::OrtDataType** out) -> ort::OrtStatus* {
    if (g_host->refused_data_types.contains(static_cast<int>(elem)))
      return g_host->make_status(ort::ORT_INVALID_ARGUMENT, "no such data type");
    static std::deque<FakeDataType> types;
    types.push_back(FakeDataType{static_cast<int>(elem)});
    *out = reinterpret_cast<const ort::OrtDataType*>(&types.back());
    return nullptr;
  };
}

}  // namespace

FakeHost::FakeHost() {
  if (g_host) throw std::logic_error("one FakeHost at a time");
  g_host = this;
  fill_status_api(api);
  fill_graph_api(api);
  fill_node_api(api);
  fill_value_api(api);
  fill_kernel_context_api(api);
  fill_factory_api(api);
  fill_ep_api(ep_api);
  base.GetApi = [](uint32_t v) -> const ort::OrtApi* { return v <= g_host->max_api_version ? &g_host->api : nullptr; };
  base.GetVersionString = []() -> const char* { return "fake"; };
  previous_ = status::host_api();
  status::set_host_api(&api);
}

FakeHost::~FakeHost() {
  status::set_host_api(previous_);
  g_host = nullptr;
}

FakeHost& FakeHost::current() { return *g_host; }

ort::OrtStatus* FakeHost::maybe_fail(const char* name) {
  if (!failing.contains(name)) return nullptr;
  return make_status(ort::ORT_FAIL, std::string(name) + " failed in fake");
}

ort::OrtStatus* FakeHost::make_status(int code, std::string message) {
  ++live_statuses;
  return reinterpret_cast<ort::OrtStatus*>(new FakeStatus{code, std::move(message)});
}

StatusText take(ort::OrtStatus* s) {
  if (!s) return {};
  auto* fs = reinterpret_cast<FakeStatus*>(s);
  StatusText t{fs->code, fs->message};
  g_host->api.ReleaseStatus(s);
  return t;
}

// ---- Graph builder ----------------------------------------------------------

FakeValueInfo* FakeGraphBuilder::value(const std::string& name, int elem, std::vector<int64_t> dims) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  infos_.push_back(FakeValueInfo{name, false, FakeTypeInfo{true, elem, std::move(dims)}, nullptr, false});
  by_name_[name] = &infos_.back();
  return &infos_.back();
}

FakeValueInfo* FakeGraphBuilder::input(const std::string& name, int elem, std::vector<int64_t> dims) {
  FakeValueInfo* v = value(name, elem, std::move(dims));
  graph.inputs.push_back(v);
  return v;
}

FakeValueInfo* FakeGraphBuilder::output(const std::string& name, int elem, std::vector<int64_t> dims) {
  FakeValueInfo* v = value(name, elem, std::move(dims));
  graph.outputs.push_back(v);
  return v;
}

FakeValueInfo* FakeGraphBuilder::initializer(const std::string& name, FakeValue v, bool constant) {
  values_.push_back(std::move(v));
  FakeValueInfo* info = value(name, values_.back().elem, values_.back().dims);
  info->initializer = &values_.back();
  info->constant = constant;
  graph.initializers.push_back(info);
  return info;
}

FakeNode* FakeGraphBuilder::node(const std::string& op, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs, const std::string& domain) {
  nodes_.push_back(FakeNode{});
  FakeNode* n = &nodes_.back();
  n->op = op;
  n->domain = domain;
  n->name = op + "_" + std::to_string(nodes_.size() - 1);
  for (const auto& i : inputs) n->inputs.push_back(i.empty() ? nullptr : value(i));
  for (const auto& o : outputs) n->outputs.push_back(o.empty() ? nullptr : value(o));
  graph.nodes.push_back(n);
  return n;
}

FakeAttr* FakeGraphBuilder::attr(FakeNode* n, const std::string& name, int type, std::vector<uint8_t> payload) {
  attrs_.push_back(FakeAttr{name, type, std::move(payload), false});
  n->attrs.push_back(&attrs_.back());
  return &attrs_.back();
}

namespace {
template <class T>
std::vector<uint8_t> bytes_of(const T* p, size_t n) {
  std::vector<uint8_t> b(n * sizeof(T));
  if (n) std::memcpy(b.data(), p, b.size());
  return b;
}
}  // namespace

FakeAttr* FakeGraphBuilder::int_attr(FakeNode* n, const std::string& name, int64_t v) {
  return attr(n, name, ort::ORT_OP_ATTR_INT, bytes_of(&v, 1));
}
FakeAttr* FakeGraphBuilder::ints_attr(FakeNode* n, const std::string& name, const std::vector<int64_t>& v) {
  return attr(n, name, ort::ORT_OP_ATTR_INTS, bytes_of(v.data(), v.size()));
}
FakeAttr* FakeGraphBuilder::float_attr(FakeNode* n, const std::string& name, float v) {
  return attr(n, name, ort::ORT_OP_ATTR_FLOAT, bytes_of(&v, 1));
}
FakeAttr* FakeGraphBuilder::string_attr(FakeNode* n, const std::string& name, const std::string& bytes) {
  return attr(n, name, ort::ORT_OP_ATTR_STRING, bytes_of(bytes.data(), bytes.size()));
}

}  // namespace tarnel_ep_plugin::testing
