// Which dense f32 GEMM engine a kernel runs: the AVX2+FMA kernels or the
// portable ones. Kernels ask at every execution, so a change of
// VORQ_CPU_GEMM_BACKEND takes effect at the next run (inside a compute call
// the first ask of the call reads it, the others of that call on the same
// thread share its answer).
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tarnel_ep_cpu {

// has_isa(IsaTier::Avx2): the vector GEMM kernels are AVX2-tier units.
bool has_simd_x86();

struct CpuBackend {
  enum Value : uint8_t { Simd, Generic };
  Value value = Generic;

  constexpr CpuBackend() = default;
  constexpr CpuBackend(Value v) : value(v) {}  // NOLINT: lets CpuBackend::Simd stand for a CpuBackend
  constexpr bool operator==(const CpuBackend&) const = default;

  // VORQ_CPU_GEMM_BACKEND is "generic" (ASCII case ignored, no trimming):
  // Generic. Otherwise Simd when has_simd_x86(), else Generic; so "simd" can
  // never select the vector kernels on a CPU without them. Reads the
  // environment on every call outside a compute call, once per compute call
  // inside one.
  static CpuBackend auto_detect();

  // The decision of auto_detect for a given variable value (null when unset)
  // and feature answer.
  static CpuBackend choose(const char* env_value, bool simd_available);

  std::string_view name() const { return value == Simd ? "Simd" : "Generic"; }
};

inline std::ostream& operator<<(std::ostream& os, CpuBackend b) { return os << b.name(); }

}  // namespace tarnel_ep_cpu
