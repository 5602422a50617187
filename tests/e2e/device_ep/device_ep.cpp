// A plug-in for the end-to-end tests only: the binding's factory over the
// arena provider of the unit tests, configured as a device provider (its own
// allocator and data-transfer object, memory of NPU type), so that the real
// host drives the device adapters. Its one kernel, Add, refuses operands that
// are not in the arena.
//
// Besides the host's two entry points it exports a few functions through which
// a test reads what the provider did.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ep_plugin/arena_provider.h"
#include "ep_plugin/factory.h"
#include "ep_plugin/status.h"
#include "ep_plugin/telemetry.h"

namespace {

namespace ort = zendra_ort_sys;
namespace plugin = tarnel_ep_plugin;
using tarnel_ep_plugin::testing::ArenaLog;
using tarnel_ep_plugin::testing::ArenaProvider;

// Never destroyed: the host may call into the library during its own exit.
std::shared_ptr<ArenaLog> shared_log() {
  static auto* log = new std::shared_ptr<ArenaLog>(std::make_shared<ArenaLog>());
  return *log;
}
ArenaLog& arena_log() { return *shared_log(); }

// y = a + b over float tensors of one shape, all of them in device memory.
class DeviceAdd : public tarnel_ep_api::Kernel {
 public:
  tarnel_ep_api::Result<void> execute(std::span<const tarnel_ep_api::TensorView> in,
                                      std::span<const tarnel_ep_api::TensorMut> out) const override {
    const uint64_t n = out[0].numel();
    ArenaLog& log = arena_log();
    for (const auto& v : in)
      if (!log.arena->contains(v.data, n * 4))
        return tarnel_ep_plugin::testing::arena_fail("Add: an input is not in device memory");
    if (!log.arena->contains(out[0].data, n * 4))
      return tarnel_ep_plugin::testing::arena_fail("Add: the output is not in device memory");
    for (uint64_t i = 0; i < n; ++i) out[0].typed<float>()[i] = in[0].typed<float>()[i] + in[1].typed<float>()[i];
    log.note("Add");
    return {};
  }
};

ort::OrtStatus* create_ep_factories(const ort::OrtApiBase* base, ort::OrtEpFactory** factories, size_t max_factories,
                                    size_t* num_factories) {
  auto api = plugin::factory::init_host_api(base, num_factories);
  if (!api) return api.error();
  if (!factories || max_factories == 0 || !num_factories)
    return plugin::status::fail_status("CreateEpFactories: out_factories is null or max_factories is 0");
  auto factory = plugin::factory::build_factory("arena_ep", [] {
    auto p = std::make_unique<ArenaProvider>(shared_log());
    p->with("Add", [] { return std::make_unique<DeviceAdd>(); });
    return p;
  });
  // Served on the host's CPU device (the machine may have no other), with
  // memory of NPU type that only this provider's allocator hands out. (GPU
  // memory of vendor 0 is claimed by the host's own WebGPU data transfer.)
  // With TARNEL_DEVICE_EP_STREAMS=1 the factory is stream-aware.
  const char* streams = std::getenv("TARNEL_DEVICE_EP_STREAMS");
  const bool stream_aware = streams && std::string(streams) == "1";
  factory->device_support = plugin::device::DeviceSupport{{0, 2}, "arena_ep", 0, stream_aware, false};
  plugin::KernelRegistryEntry add;
  add.op_type = "Add";
  add.supported_types = {tarnel_ir::DataType::Float32};
  add.shape_family = tarnel_ep_api::OutputShapeFamily::Broadcast;
  add.since_version = 14;
  add.end_version = 2147483647;
  factory->entries = {add};
  factories[0] = factory.release();
  *num_factories = 1;
  return nullptr;
}

}  // namespace

#define TARNEL_EXPORT __attribute__((visibility("default")))

extern "C" {

TARNEL_EXPORT ort::OrtStatus* CreateEpFactories(const char*, const ort::OrtApiBase* base, const ort::OrtLogger*,
                                                ort::OrtEpFactory** factories, size_t max_factories,
                                                size_t* num_factories) {
  try {
    return create_ep_factories(base, factories, max_factories, num_factories);
  } catch (...) {
    if (num_factories) *num_factories = 0;
    return plugin::panic_to_fail_status("CreateEpFactories: failed");
  }
}

TARNEL_EXPORT ort::OrtStatus* ReleaseEpFactory(ort::OrtEpFactory* factory) {
  return plugin::factory::release_ep_factory(factory);
}

// The provider's operations since the last call, joined by ";".
TARNEL_EXPORT const char* tarnel_device_ep_take_ops() {
  static thread_local std::string joined;
  joined.clear();
  for (const std::string& op : arena_log().taken_ops()) joined += (joined.empty() ? "" : ";") + op;
  return joined.c_str();
}

// Buffers alive in the device arena.
TARNEL_EXPORT uint64_t tarnel_device_ep_live_buffers() { return arena_log().arena->live(); }

// Whether [p, p + n) lies in the device arena.
TARNEL_EXPORT int tarnel_device_ep_in_arena(const void* p, uint64_t n) { return arena_log().arena->contains(p, n); }

// Settlements of deferred releases: one per allocator teardown.
TARNEL_EXPORT uint64_t tarnel_device_ep_settles() { return static_cast<uint64_t>(arena_log().settles); }

TARNEL_EXPORT uint64_t tarnel_device_ep_executed_node_count() { return plugin::telemetry::executed_node_count(); }

}  // extern "C"
