#include "ep_cpu/kernels/matmul/backend.h"

#include <cstdlib>

#include "ep_api/compute_call.h"
#include "ep_cpu/cpu_features.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu {

namespace {

bool equals_ascii_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool has_simd_x86() { return has_isa(IsaTier::Avx2); }

CpuBackend CpuBackend::choose(const char* env_value, bool simd_available) {
  // "simd" forces nothing beyond the automatic choice: it cannot enable the
  // vector kernels on a CPU without AVX2 and FMA. Only "generic" overrides.
  if (env_value != nullptr && equals_ascii_ignore_case(env_value, "generic")) return Generic;
  return simd_available ? Simd : Generic;
}

CpuBackend CpuBackend::auto_detect() {
  // Inside a compute call the variable is read by the call's first node: a
  // scan of the environment per node was a tenth of a tiny node's cost.
  struct Seen {
    uint64_t call = 0;
    CpuBackend backend;
  };
  constinit thread_local Seen seen;
  const uint64_t call = tarnel_ep_api::compute_call::current();
  if (call != 0 && call == seen.call) return seen.backend;
  const CpuBackend backend = choose(tarnel_ir::env::raw(tarnel_ir::env::kGemmBackend), has_simd_x86());
  seen = Seen{call, backend};
  return backend;
}

}  // namespace tarnel_ep_cpu
