// The loadable library's face: the host's two entry points and the telemetry
// functions. These are the only symbols the library exports (exports.map).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ep_cpu/kernels/einsum/route_telemetry.h"
#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "ep_cpu/scheduling/decode/spmd/build.h"
#include "ep_cpu/scheduling/decode/spmd/settings.h"
#include "ep_cpu_plugin/entries.h"
#include "ep_plugin/factory.h"
#include "ep_plugin/kernel_profile.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"

namespace ort = zendra_ort_sys;
namespace plugin = tarnel_ep_plugin;
namespace telemetry = tarnel_ep_plugin::telemetry;

// Compiled with hidden visibility; these alone are exported.
#define TARNEL_EXPORT __attribute__((visibility("default")))

namespace {

// Does the work behind CreateEpFactories. The caller's array is written only after everything that
// can fail has succeeded, and the catch turns an exception into a status, since none may cross the
// C boundary.
ort::OrtStatus* create_ep_factories(const ort::OrtApiBase* base, ort::OrtEpFactory** factories, size_t max_factories,
                                    size_t* num_factories) {
  // Comes first, so the default is already off when the registry and the provider are built.
  tarnel_ep_cpu::decode_spmd::set_persistent_decode_pool_default(false);
  try {
    // Only the descriptors outlive this call; the kernel table itself goes.
    std::vector<plugin::KernelRegistryEntry> entries = [] {
      // The table is destroyed when the lambda returns, so the entries have to be built inside it.
      auto [table, descriptors] = tarnel_ep_cpu::kernels::build_cpu_registry_with_descriptors();
      return tarnel_ep_cpu_plugin::build_kernel_registry_entries(descriptors);
    }();

    auto api = plugin::factory::init_host_api(base, num_factories);
    if (!api) return api.error();

    if (!factories || max_factories == 0 || !num_factories)
      return plugin::status::fail_status("CreateEpFactories: out_factories is null or max_factories is 0");

    plugin::factory::ProviderMaker maker = tarnel_ep_cpu_plugin::cpu_provider_maker();
    // A provider is made just to ask for its name. It lives until the end of this statement, long
    // enough for the string to copy the name.
    std::string name(maker()->name());
    // A name with an embedded NUL would be cut short when read as a C string, so a fixed one
    // replaces it.
    if (name.find('\0') != std::string::npos) name = "vorq_ep";
    auto factory = plugin::factory::build_factory(std::move(name), std::move(maker));
    // Clears every slot although one is filled: with max_factories = 4 the host gets one pointer,
    // three nulls and a count of 1.
    for (size_t i = 0; i < max_factories; ++i) factories[i] = nullptr;
    factory->entries = std::move(entries);
    // Gives up ownership to the host, which hands the factory back through ReleaseEpFactory.
    factories[0] = factory.release();
    *num_factories = 1;
    return nullptr;
  } catch (...) {
    // The exception may have come before num_factories was checked, hence the test for null.
    if (num_factories) *num_factories = 0;
    return plugin::panic_to_fail_status("CreateEpFactories: constructor panicked; plugin not loaded (fail-closed)");
  }
}

}  // namespace

extern "C" {

// The registered name and the default logger are ignored; the factory is named after the provider.
TARNEL_EXPORT ort::OrtStatus* CreateEpFactories(const char* /*registered_name*/, const ort::OrtApiBase* ort_api_base,
                                  const ort::OrtLogger* /*default_logger*/, ort::OrtEpFactory** factories,
                                  size_t max_factories, size_t* num_factories) {
  return create_ep_factories(ort_api_base, factories, max_factories, num_factories);
}

// An exception during release comes back as a status, as the host calls through a C interface.
TARNEL_EXPORT ort::OrtStatus* ReleaseEpFactory(ort::OrtEpFactory* factory) {
  try {
    return plugin::factory::release_ep_factory(factory);
  } catch (...) {
    return plugin::panic_to_fail_status("ReleaseEpFactory: panic during factory release (fail-closed)");
  }
}

// The text has static storage: the pointer stays valid while the library is loaded, and the caller
// must not free it.
TARNEL_EXPORT const char* vorq_ep_build_features() {
  static const char kFeatures[] = "";
  return kFeatures;
}

TARNEL_EXPORT uint64_t vorq_ep_compiled_node_count() { return telemetry::compiled_node_count(); }
TARNEL_EXPORT uint64_t vorq_ep_constant_weight_inputs() { return telemetry::constant_weight_inputs(); }
TARNEL_EXPORT uint64_t vorq_ep_get_capability_call_count() { return telemetry::get_capability_call_count(); }
TARNEL_EXPORT uint64_t vorq_ep_executed_node_count() { return telemetry::executed_node_count(); }
TARNEL_EXPORT uint64_t vorq_ep_workspace_placement_queries() { return telemetry::workspace_placement_queries(); }
TARNEL_EXPORT uint64_t vorq_ep_einsum_route_count(size_t slot) { return tarnel_ep_cpu::kernels::einsum::route_telemetry_count(slot); }

// Gives 0 both when there are no pools and when asking for them throws, so the caller cannot tell
// the two apart.
TARNEL_EXPORT int32_t vorq_ep_persistent_decode_pool_built() {
  try {
    return tarnel_ep_cpu::decode_spmd::pools() != nullptr ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TARNEL_EXPORT void vorq_ep_reset_compiled_node_count() { telemetry::reset_compiled_node_count(); }
TARNEL_EXPORT void vorq_ep_reset_constant_weight_inputs() { telemetry::reset_constant_weight_inputs(); }
TARNEL_EXPORT void vorq_ep_reset_get_capability_call_count() { telemetry::reset_get_capability_call_count(); }
TARNEL_EXPORT void vorq_ep_reset_executed_node_count() { telemetry::reset_executed_node_count(); }
TARNEL_EXPORT void vorq_ep_reset_workspace_placement_queries() { telemetry::reset_workspace_placement_queries(); }
TARNEL_EXPORT void vorq_ep_reset_einsum_route_telemetry() { tarnel_ep_cpu::kernels::einsum::reset_route_telemetry(); }

// For the benchmark tools: prints the opt-in kernel profile
// (TARNEL_PROFILE_KERNELS=1) gathered so far to `out` and empties it.
TARNEL_EXPORT void tarnel_kernel_profile_report(FILE* out) {
  // There is no status to return, so a failing report is dropped silently. A null `out` means
  // stderr.
  try {
    tarnel_ep_plugin::kernel_profile::report(out ? out : stderr);
  } catch (...) {
  }
}

}  // extern "C"
