/*
 * Builds the provider object behind the host's callback table, and the host kernel registry it
 * carries. build_ort_kernel_registry turns the entries into host kernel definitions and hands back
 * a raw pointer, which an OrtKernelRegistryHolder can own and pass into the object. The
 * constructor then fills the table, and ep_get_name and ep_get_kernel_registry cast the table
 * pointer back to the enclosing object to reach its fields. Host objects are made and released
 * through the API from status::host_api(), so that must be set before a registry can be built.
 */
#include "ep_plugin/ep.h"

#include "ep_plugin/status.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::ep {

using tarnel_ir::cat;
using tarnel_ir::DataType;

namespace {

bool has_zero_byte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The OrtEpApi table, or null.
const ort::OrtEpApi* ep_api_of(const ort::OrtApi* api) {
  if (!api || !api->GetEpApi) return nullptr;
  return api->GetEpApi();
}

// The host's number for a type constraint entry: the ONNX numbers both sides
// agree on, and 0 for every other type.
ort::ONNXTensorElementDataType host_data_type(DataType dt) {
  // Codes 1 to 7, 9 to 13 and 16 pass through unchanged; 8, 14 and 15 fall in the gaps and give 0.
  const int code = static_cast<int>(dt);
  const bool same = (code >= 1 && code <= 7) || (code >= 9 && code <= 13) || code == 16;
  return static_cast<ort::ONNXTensorElementDataType>(same ? code : 0);
}

}  // namespace

OrtKernelRegistryHolder& OrtKernelRegistryHolder::operator=(OrtKernelRegistryHolder&& o) noexcept {
  // Without this test a self-move would release the registry and leave the holder empty.
  if (this != &o) {
    release();
    registry_ = std::exchange(o.registry_, nullptr);
  }
  return *this;
}

OrtKernelRegistryHolder::~OrtKernelRegistryHolder() { release(); }

// Looks the host table up afresh, since the holder stores only the registry pointer. The pointer
// is nulled at the end, so a second call does nothing.
void OrtKernelRegistryHolder::release() {
  if (!registry_) return;
  const ort::OrtEpApi* e = ep_api_of(status::host_api());
  if (e && e->ReleaseKernelRegistry) e->ReleaseKernelRegistry(registry_);
  registry_ = nullptr;
}

ExportedEp::ExportedEp(EpHandle p, std::string n, OrtKernelRegistryHolder r, std::vector<KernelRegistryEntry> e)
    : ort::OrtEp{}, provider(std::move(p)), name(std::move(n)), registry(std::move(r)), entries(std::move(e)) {
  ort_version_supported = ort::kRequestedApiVersion;
  GetName = ep_get_name;
  GetCapability = ep_get_capability;
  Compile = ep_compile;
  ReleaseNodeComputeInfos = ep_release_node_compute_infos;
  // Tests the member, not the parameter r, which has been moved from by now. With no registry the
  // callback stays null.
  GetKernelRegistry = registry.get() ? ep_get_kernel_registry : nullptr;
}

std::unique_ptr<ExportedEp> ExportedEp::new_with_registry_and_entries(std::unique_ptr<ExecutionProvider> provider,
                                                                      OrtKernelRegistryHolder registry,
                                                                      std::vector<KernelRegistryEntry> entries) {
  // The name is copied out before the provider is moved into the handle; the provider must not be
  // null.
  std::string name(provider->name());
  return from_handle(EpHandle::owned(std::move(provider)), std::move(name), std::move(registry), std::move(entries));
}

std::unique_ptr<ExportedEp> ExportedEp::from_handle(EpHandle handle, std::string name,
                                                    OrtKernelRegistryHolder registry,
                                                    std::vector<KernelRegistryEntry> entries) {
  // ep_get_name hands the name out as a C string, which would end early at a zero byte.
  if (has_zero_byte(name)) name = "vorq_ep";
  return std::make_unique<ExportedEp>(std::move(handle), std::move(name), std::move(registry), std::move(entries));
}

ort::OrtStatus* noop_kernel_create(void*, const ort::OrtKernelInfo*, ort::OrtKernelImpl** kernel_out) {
  // Cleared before failing, so the caller never finds an unset pointer in the slot.
  if (kernel_out) *kernel_out = nullptr;
  return status::fail_status("kernel_create called on compile-based EP \xE2\x80\x94 unexpected; returning null kernel");
}

// Three outcomes: no entries gives no registry and no messages; a failure of the setup gives no
// registry and one message; otherwise the registry comes with one message per failed entry. The
// caller owns the returned registry and must release it.
std::pair<std::optional<ort::OrtKernelRegistry*>, std::vector<std::string>> build_ort_kernel_registry(
    const std::vector<KernelRegistryEntry>& entries, const std::string& provider_name) {
  using Out = std::pair<std::optional<ort::OrtKernelRegistry*>, std::vector<std::string>>;
  auto single = [](std::string text) { return Out{std::nullopt, {std::move(text)}}; };
  if (entries.empty()) return {};
  const ort::OrtApi* api = status::host_api();
  if (!api) return single("host API not set");
  if (!api->GetEpApi) return single("GetEpApi unavailable");
  const ort::OrtEpApi* e = api->GetEpApi();
  if (!e) return single("EP API is null");
  if (!e->CreateKernelRegistry) return single("CreateKernelRegistry unavailable");
  ort::OrtKernelRegistry* registry = nullptr;
  if (ort::OrtStatus* st = e->CreateKernelRegistry(&registry)) {
    status::release(st);
    return single("CreateKernelRegistry call failed");
  }
  if (!registry) return single("CreateKernelRegistry call failed");
  // From here on the registry exists, so an early return has to go through this helper to give it
  // back to the host.
  auto fail_released = [&](std::string text) {
    if (e->ReleaseKernelRegistry) e->ReleaseKernelRegistry(registry);
    return single(std::move(text));
  };
  // Checked once up front, so the loop below can call these functions without testing them.
  // ReleaseKernelRegistry is not in the list and is tested where it is used.
  const std::pair<const char*, bool> required[] = {
      {"CreateKernelDefBuilder", e->CreateKernelDefBuilder != nullptr},
      {"SetOperatorType", e->KernelDefBuilder_SetOperatorType != nullptr},
      {"SetDomain", e->KernelDefBuilder_SetDomain != nullptr},
      {"SetSinceVersion", e->KernelDefBuilder_SetSinceVersion != nullptr},
      {"SetExecutionProvider", e->KernelDefBuilder_SetExecutionProvider != nullptr},
      {"AddTypeConstraint", e->KernelDefBuilder_AddTypeConstraint != nullptr},
      {"Build", e->KernelDefBuilder_Build != nullptr},
      {"ReleaseKernelDefBuilder", e->ReleaseKernelDefBuilder != nullptr},
      {"AddKernel", e->KernelRegistry_AddKernel != nullptr},
      {"ReleaseKernelDef", e->ReleaseKernelDef != nullptr},
      {"GetTensorDataType", e->GetTensorDataType != nullptr},
  };
  for (const auto& [fn, present] : required)
    if (!present) return fail_released(cat(fn, " unavailable"));
  if (has_zero_byte(provider_name)) return fail_released("invalid ep_name");

  std::vector<std::string> failures;
  for (const KernelRegistryEntry& entry : entries) {
    const std::string prefix = cat(entry.domain, "/", entry.op_type);
    // A range of a single version, since 7 and end 7, is accepted; since 7 and end 6 is not.
    if (entry.since_version < 1 || entry.end_version < entry.since_version) {
      failures.push_back(cat(prefix, ": invalid version range since=", entry.since_version, " end=", entry.end_version));
      continue;
    }
    if (has_zero_byte(entry.op_type)) {
      failures.push_back(cat(entry.op_type, ": invalid op_type"));
      continue;
    }
    if (has_zero_byte(entry.domain)) {
      failures.push_back(cat(entry.op_type, ": invalid domain"));
      continue;
    }
    ort::OrtKernelDefBuilder* builder = nullptr;
    if (ort::OrtStatus* st = e->CreateKernelDefBuilder(&builder); st || !builder) {
      status::release(st);
      failures.push_back(cat(prefix, ": CreateKernelDefBuilder failed"));
      continue;
    }
    // Checks one builder call. On failure it releases both the status and the builder, so the
    // caller must go on to the next entry at once and not touch the builder again.
    auto step = [&](ort::OrtStatus* st, std::string what) {
      if (!st) return true;
      status::release(st);
      e->ReleaseKernelDefBuilder(builder);
      failures.push_back(cat(prefix, ": ", what));
      return false;
    };
    if (!step(e->KernelDefBuilder_SetOperatorType(builder, entry.op_type.c_str()), "SetOperatorType failed")) continue;
    if (!step(e->KernelDefBuilder_SetDomain(builder, entry.domain.c_str()), "SetDomain failed")) continue;
    if (!step(e->KernelDefBuilder_SetSinceVersion(builder, entry.since_version, entry.end_version),
              cat("SetSinceVersion(", entry.since_version, ", ", entry.end_version, ") failed")))
      continue;
    if (!step(e->KernelDefBuilder_SetExecutionProvider(builder, provider_name.c_str()), "SetExecutionProvider failed"))
      continue;
    std::vector<const ort::OrtDataType*> types;
    // A type the host rejects or answers with null is left out without a message; the entry itself
    // still goes ahead.
    for (DataType dt : entry.supported_types) {
      const ort::OrtDataType* t = nullptr;
      if (ort::OrtStatus* st = e->GetTensorDataType(host_data_type(dt), &t)) {
        status::release(st);
        continue;
      }
      if (t) types.push_back(t);
    }
    // With no usable type the constraint is not added at all, and the definition is registered
    // without one.
    if (!types.empty() &&
        !step(e->KernelDefBuilder_AddTypeConstraint(builder, "T", types.data(), types.size()), "AddTypeConstraint failed"))
      continue;
    ort::OrtKernelDef* def = nullptr;
    ort::OrtStatus* built = e->KernelDefBuilder_Build(builder, &def);
    // Released before the result is looked at, so success and failure both free it. step must not
    // be called after this point.
    e->ReleaseKernelDefBuilder(builder);
    if (built || !def) {
      status::release(built);
      failures.push_back(cat(prefix, ": KernelDefBuilder_Build failed"));
      continue;
    }
    ort::OrtStatus* added = e->KernelRegistry_AddKernel(registry, def, noop_kernel_create, nullptr);
    // Released whether or not the registry took the definition.
    e->ReleaseKernelDef(def);
    if (added) {
      status::release(added);
      failures.push_back(cat(prefix, ": AddKernel failed"));
    }
  }
  // The registry is returned even when entries failed, so it may hold fewer definitions than there
  // are entries, or none.
  return Out{registry, std::move(failures)};
}

// The returned text belongs to the object's name field, so it is valid only while the object lives
// and the name is unchanged.
const char* ep_get_name(const ort::OrtEp* ep) {
  if (!ep) return "unknown";
  return ExportedEp::from_table(ep)->name.c_str();
}

ort::OrtStatus* ep_get_kernel_registry(ort::OrtEp* ep, const ort::OrtKernelRegistry** out) {
  return guard_callback("GetKernelRegistry", [&]() -> ort::OrtStatus* {
    if (!ep || !out) return status::status_with_code(ort::ORT_INVALID_ARGUMENT, "GetKernelRegistry: null argument");
    *out = ExportedEp::from_table(ep)->registry.get();
    return nullptr;
  });
}

// Nulling each freed slot makes a repeated call over the same array harmless.
void cleanup_partial_infos(ort::OrtNodeComputeInfo** infos, size_t count) {
  if (!infos) return;
  for (size_t i = 0; i < count; ++i) {
    if (!infos[i]) continue;
    delete compute::ExportedComputeInfo::from_table(infos[i]);
    infos[i] = nullptr;
  }
}

// Slots are not nulled here, unlike in cleanup_partial_infos, so the same array must not be passed
// twice. The try block sits inside the loop so that a caught exception does not keep the later
// slots from being freed.
void ep_release_node_compute_infos(ort::OrtEp*, ort::OrtNodeComputeInfo** infos, size_t count) {
  if (!infos) return;
  for (size_t i = 0; i < count; ++i) {
    try {
      delete compute::ExportedComputeInfo::from_table(infos[i]);
    } catch (...) {
      // A fault while freeing a compiled node has nowhere to go.
    }
  }
}

}  // namespace tarnel_ep_plugin::ep
