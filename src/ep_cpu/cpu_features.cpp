/*
 * Reads CPUID and XCR0 into one bit mask and answers later feature questions from it. The raw mask
 * is detected once, cut down by the tier named in the environment, and kept; tier checks and the
 * printed names use that capped mask. AMX goes one step further: the process must also be granted
 * the tile state, so its answer is cached separately. The function-local statics make each first
 * computation thread-safe.
 */
#include "ep_cpu/cpu_features.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "ir/env.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu {

namespace {

// Taken from the function has_isa uses, so the cap table and the tier checks cannot disagree on
// what a tier contains.
constexpr uint32_t kAvx2Tier = isa_tier_features(IsaTier::Avx2);
constexpr uint32_t kAvx512Core = isa_tier_features(IsaTier::Avx512);

// What each family of CPUs has. The AVX-512 VNNI tier keeps BF16 and
// AVX-VNNI: the CPUs users run without AMX (AMD Zen 4 and 5, Intel Cooper
// Lake) mostly have BF16 beside VNNI, and a VNNI path outranks the 256-bit
// one wherever both exist. "avx512" is Skylake-SP: the core AVX-512 subsets
// alone. "avxvnni" is Alder Lake and its successors: no AVX-512 at all.
constexpr CpuTier kTiers[] = {
    {"amx", kAmxTile | kAmxInt8, ~0u},
    {"avx512vnni", kAvx512Core | kAvx512Vnni, kAvx512Core | kAvx512Vnni | kAvx512Bf16 | kAvxVnni},
    {"avx512", kAvx512Core, kAvx512Core},
    {"avxvnni", kAvx2Tier | kAvxVnni, kAvx2Tier | kAvxVnni},
    {"avx2", kAvx2Tier, kAvx2Tier},
};

// xgetbv raises an invalid-opcode fault unless the OS has enabled OSXSAVE, so detect tests that
// bit before calling this.
uint64_t read_xcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

uint32_t detect() {
  uint32_t a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const bool osxsave = c & (1u << 27);
  const bool has_fma = c & (1u << 12);
  const bool has_f16c = c & (1u << 29);
  const bool has_avx = c & (1u << 28);
  // A result of 0 means no vector features at all, so every tier check then fails and callers stay
  // on their portable paths.
  if (!osxsave || !has_avx) return 0;
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_ok = (xcr0 & 0x6) == 0x6;             // SSE and AVX state
  const bool zmm_ok = ymm_ok && (xcr0 & 0xE0) == 0xE0;  // opmask, ZMM_Hi256, Hi16_ZMM
  const bool amx_os = (xcr0 & (3ull << 17)) == (3ull << 17);
  if (!ymm_ok) return 0;

  uint32_t f = 0;
  if (has_fma) f |= kFma;
  if (has_f16c) f |= kF16c;
  uint32_t max_leaf = __get_cpuid_max(0, nullptr);
  // Leaf 7 must be known to exist: on Intel CPUs a leaf above the maximum returns another leaf's
  // data, whose bits would be misread as features.
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & (1u << 5)) f |= kAvx2;
    if (zmm_ok) {
      if (b & (1u << 16)) f |= kAvx512F;
      if (b & (1u << 17)) f |= kAvx512Dq;
      if (b & (1u << 30)) f |= kAvx512Bw;
      if (b & (1u << 31)) f |= kAvx512Vl;
      if (c & (1u << 11)) f |= kAvx512Vnni;
    }
    if (amx_os && (d & (1u << 24))) f |= kAmxTile;
    if (amx_os && (d & (1u << 25))) f |= kAmxInt8;
    uint32_t a1, b1, c1, d1;
    __cpuid_count(7, 1, a1, b1, c1, d1);
    if (a1 & (1u << 4)) f |= kAvxVnni;
    if (zmm_ok && (a1 & (1u << 5))) f |= kAvx512Bf16;
  }
  return f;
}

}  // namespace

std::span<const CpuTier> cpu_tiers() { return kTiers; }

std::optional<CpuTier> find_cpu_tier(std::string_view name) {
  for (const CpuTier& t : kTiers)
    if (name == t.name) return t;
  return std::nullopt;
}

// Masks, never adds. A detected 0x207 (AVX2, FMA, F16C, AVX-VNNI) capped to "avx2" becomes 0x7,
// while "amx" keeps every bit and so changes nothing.
uint32_t cap_to_tier(uint32_t detected, std::optional<std::string_view> tier) {
  if (!tier) return detected;
  const auto t = find_cpu_tier(tarnel_ir::env::trim(*tier));
  return t ? detected & t->keeps : detected;
}

uint32_t detected_cpu_features() {
  static const uint32_t features = detect();
  return features;
}

const char* cpu_tier_cap() {
  static const std::string name = [] {
    const auto text = tarnel_ir::env::text(tarnel_ir::env::kCpuTier);
    // Keeps the table's spelling of the name, not the user's text. An unknown name ends as empty
    // text, which cpu_features takes as no cap.
    const auto t = text ? find_cpu_tier(tarnel_ir::env::trim(*text)) : std::nullopt;
    return std::string(t ? t->name : "");
  }();
  return name.c_str();
}

uint32_t cpu_features() {
  static const uint32_t features = [] {
    const std::string_view cap = cpu_tier_cap();
    return cap_to_tier(detected_cpu_features(), cap.empty() ? std::nullopt : std::optional(cap));
  }();
  return features;
}

bool tile_permission(uint32_t cpuid7_edx, long (*request)()) {
  if (!(cpuid7_edx & (1u << 24)) || !(cpuid7_edx & (1u << 25))) return false;
  return request() == 0;
}

bool amx_int8_available() {
  static const bool available = [] {
    // Tested before the system call, so a process capped below AMX, or on a CPU without it, never
    // asks the kernel for tile permission.
    if (!supports(kAmxTile | kAmxInt8)) return false;
    // CPUID leaf 7, sub-leaf 0, EDX bits 24 (AMX-TILE) and 25 (AMX-INT8).
    uint32_t a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    // syscall returns -1 on failure, so a kernel that does not know this request counts as a
    // refusal.
    return tile_permission(d, [] {
      constexpr long kArchReqXcompPerm = 0x1023;
      constexpr long kXfeatureXtiledata = 18;
      return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata);
    });
  }();
  return available;
}

bool has_isa(IsaTier t) {
  if (!supports(isa_tier_features(t))) return false;
  // Asking about any other tier stops at the first half and never triggers the permission request.
  return t != IsaTier::Amx || amx_int8_available();
}

std::string feature_names(uint32_t mask) {
  static constexpr struct { uint32_t bit; const char* name; } kNames[] = {
      {kAvx2, "avx2"},         {kFma, "fma"},           {kF16c, "f16c"},         {kAvx512F, "avx512f"},
      {kAvx512Bw, "avx512bw"}, {kAvx512Vl, "avx512vl"}, {kAvx512Dq, "avx512dq"}, {kAvx512Vnni, "avx512vnni"},
      {kAvx512Bf16, "avx512bf16"}, {kAvxVnni, "avxvnni"}, {kAmxTile, "amx-tile"}, {kAmxInt8, "amx-int8"}};
  std::string s;
  for (const auto& n : kNames) {
    if (mask & n.bit) {
      if (!s.empty()) s += ' ';
      s += n.name;
    }
  }
  return s;
}

const char* cpu_feature_names() {
  static const std::string names = feature_names(cpu_features());
  return names.c_str();
}

}  // namespace tarnel_ep_cpu
