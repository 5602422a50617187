// The host-facing half of the test-only plug-ins: one factory serving the
// host's CPU devices, whose providers answer only their name and GetCapability,
// and the library's two entry points. A plug-in built from this source
// supplies its hooks through `plugin_hooks()`.
#pragma once

#include <cstdint>

#include "host_api/ort_api.h"

namespace tarnel_test_ep {

namespace ort = zendra_ort_sys;

struct Hooks {
  const char* name;
  ort::OrtStatus* (*get_capability)(ort::OrtEp*, const ort::OrtGraph*, ort::OrtEpGraphSupportInfo*);
  // Called with the host's table once the library is loaded; may be null.
  void (*on_load)(const ort::OrtApi*) = nullptr;
};

// Defined by each plug-in.
const Hooks& plugin_hooks();

// The host's table, once CreateEpFactories has run.
const ort::OrtApi* host_api();

// Providers created so far.
uint64_t create_ep_count();

}  // namespace tarnel_test_ep
