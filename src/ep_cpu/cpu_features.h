// Process-wide CPU feature detection. Computed once on first use and read
// without locking afterwards. A vector feature counts only when the operating
// system saves its register state (checked through xgetbv), so code may rely on
// `supports(...)` alone before entering an ISA-specific translation unit.
//
// Benchmarks and tests may cap what the provider uses to the features of a
// lower tier of CPUs (TARNEL_CPU_TIER, read once at detection), so that one
// machine also shows the paths users of older or other CPUs get. Capping only
// masks detected features away; it never adds one the CPU lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Bitmask of CpuFeature values present on this CPU and enabled by the OS,
// less those the tier cap in force masks away.
uint32_t cpu_features();

// The same before the tier cap.
uint32_t detected_cpu_features();

// One tier of the cap. A CPU belongs to the tier when it has every `defining`
// feature; a process capped to the tier keeps, of its detected features, only
// those in `keeps`.
struct CpuTier {
  const char* name;
  uint32_t defining;
  uint32_t keeps;
};

// The tiers, highest first: "amx", "avx512vnni", "avx512", "avxvnni", "avx2".
std::span<const CpuTier> cpu_tiers();

// The tier of this name; none for any other text.
std::optional<CpuTier> find_cpu_tier(std::string_view name);

// `detected` capped to the named tier; unchanged when `tier` is none or names
// no tier (an unusable value falls back to the default, as everywhere).
uint32_t cap_to_tier(uint32_t detected, std::optional<std::string_view> tier);

// The tier named by TARNEL_CPU_TIER when it names one, else empty.
const char* cpu_tier_cap();

// True when every feature of `mask` is present.
inline bool supports(uint32_t mask) { return (cpu_features() & mask) == mask; }

inline bool has_avx2_fma() { return supports(kAvx2 | kFma); }
inline bool has_f16c_avx2() { return supports(kF16c | kAvx2); }
inline bool has_avx512_core() { return supports(kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Dq); }

// AMX-TILE and AMX-INT8 present and not capped away, and the OS granted this process the tile data
// state (arch_prctl ARCH_REQ_XCOMP_PERM for XTILEDATA). The request is made at
// most once per process, on first use.
bool amx_int8_available();

// Human-readable list of the features in force, e.g. "avx2 fma f16c avx512f".
const char* cpu_feature_names();

// The same for any mask.
std::string feature_names(uint32_t mask);

}  // namespace tarnel_ep_cpu
