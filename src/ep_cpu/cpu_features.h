// Process-wide CPU feature detection. Computed once on first use and read
// without locking afterwards. A vector feature counts only when the operating
// system saves its register state (checked through xgetbv), so code may rely on
// `supports(...)` alone before entering an ISA-specific translation unit.
#pragma once

#include <cstdint>

namespace tarnel_ep_cpu {

enum CpuFeature : uint32_t {
  kAvx2 = 1u << 0,
  kFma = 1u << 1,
  kF16c = 1u << 2,
  kAvx512F = 1u << 3,
  kAvx512Bw = 1u << 4,
  kAvx512Vl = 1u << 5,
  kAvx512Dq = 1u << 6,
  kAvx512Vnni = 1u << 7,
  kAvx512Bf16 = 1u << 8,
  kAvxVnni = 1u << 9,
  kAmxTile = 1u << 10,
  kAmxInt8 = 1u << 11,
};

// Bitmask of CpuFeature values present on this CPU and enabled by the OS.
uint32_t cpu_features();

// True when every feature of `mask` is present.
inline bool supports(uint32_t mask) { return (cpu_features() & mask) == mask; }

inline bool has_avx2_fma() { return supports(kAvx2 | kFma); }
inline bool has_f16c_avx2() { return supports(kF16c | kAvx2); }
inline bool has_avx512_core() { return supports(kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Dq); }

// AMX-TILE and AMX-INT8 present, and the OS granted this process the tile data
// state (arch_prctl ARCH_REQ_XCOMP_PERM for XTILEDATA). The request is made at
// most once per process, on first use.
bool amx_int8_available();

// Human-readable list of the detected features, e.g. "avx2 fma f16c avx512f".
const char* cpu_feature_names();

}  // namespace tarnel_ep_cpu
