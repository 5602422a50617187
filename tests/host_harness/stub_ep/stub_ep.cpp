// A plug-in library that serves the host's CPU devices and claims no node. It
// lets the harness's registration, device listing and provider selection be
// tested against the real host without the project's provider, and checks our
// declarations of the plug-in records from the plug-in side.
#include <atomic>
#include <cstdint>

#include "host_harness/test_ep/test_ep.h"

namespace {

namespace ort = zendra_ort_sys;

std::atomic<uint64_t> g_get_capability_calls{0};

ort::OrtStatus* ep_get_capability(ort::OrtEp*, const ort::OrtGraph*, ort::OrtEpGraphSupportInfo*) {
  g_get_capability_calls.fetch_add(1, std::memory_order_relaxed);
  return nullptr;  // claims nothing
}

}  // namespace

const tarnel_test_ep::Hooks& tarnel_test_ep::plugin_hooks() {
  static const Hooks hooks{"tarnel_stub", ep_get_capability};
  return hooks;
}

extern "C" {

__attribute__((visibility("default"))) uint64_t tarnel_stub_create_ep_count() {
  return tarnel_test_ep::create_ep_count();
}

__attribute__((visibility("default"))) uint64_t tarnel_stub_get_capability_count() {
  return g_get_capability_calls.load(std::memory_order_relaxed);
}

}  // extern "C"
