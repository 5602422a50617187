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

// The tiers our vector translation units are built for, one per file suffix
// (_avx2, _avxvnni, _avx512, _avx512vnni, _avx512bf16, _amx). A unit's compiler
// flags let it use every feature of its tier, so a tier holds only when all of
// them are present: asking for one feature of a unit that was built with more
// lets the compiler's own choices fault on a CPU that lacks the rest.
enum class IsaTier : uint8_t { Avx2, AvxVnni, Avx512, Avx512Vnni, Avx512Bf16, Amx };

// The features a tier's units may use (the flags of cmake/tarnel.cmake).
constexpr uint32_t isa_tier_features(IsaTier t) {
  constexpr uint32_t avx2 = kAvx2 | kFma | kF16c;
  constexpr uint32_t avx512 = avx2 | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Dq;
  switch (t) {
    case IsaTier::Avx2: return avx2;
    case IsaTier::AvxVnni: return avx2 | kAvxVnni;
    case IsaTier::Avx512: return avx512;
    case IsaTier::Avx512Vnni: return avx512 | kAvx512Vnni;
    case IsaTier::Avx512Bf16: return avx512 | kAvx512Bf16;
    case IsaTier::Amx: return avx512 | kAvx512Vnni | kAmxTile | kAmxInt8;
  }
  return ~0u;
}

// Whether code of tier `t` may run here, from the one feature record (tier cap
// included); Amx also needs the tile state granted to the process. The answer
// never changes within a process: kernels ask once, at creation or first use,
// and keep the answer rather than asking per row.
bool has_isa(IsaTier t);

// The AMX probe's decision from CPUID leaf 7 EDX: both AMX bits (24, 25), then
// the permission request (asked only then), which must return 0.
bool tile_permission(uint32_t cpuid7_edx, long (*request)());

// AMX-TILE and AMX-INT8 present and not capped away, and the OS granted this process the tile data
// state (arch_prctl ARCH_REQ_XCOMP_PERM for XTILEDATA). The request is made at
// most once per process, on first use.
bool amx_int8_available();

// Human-readable list of the features in force, e.g. "avx2 fma f16c avx512f".
const char* cpu_feature_names();

// The same for any mask.
std::string feature_names(uint32_t mask);

}  // namespace tarnel_ep_cpu
