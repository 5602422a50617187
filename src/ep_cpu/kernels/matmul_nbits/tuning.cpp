/*
 * Settles which processor tier and which environment switches the quantized matrix product kernels
 * work under. Host probes are cached in function-local statics, while the tier ceiling and the
 * panel flag are process-wide atomics read again at each check, so a test guard takes effect even
 * after the probes have run. The rule functions turn an explicit text into a value, and the cached
 * getters feed them the variable's text on first use.
 */
#include "ep_cpu/kernels/matmul_nbits/tuning.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <atomic>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/simd_quant/simd_quant.h"
#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace {

// The view borrows the string, so it must be used up within the caller's full expression, as the
// getters below do by passing it straight to a rule.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool off_switch(const tarnel_ir::env::Variable& v) { return tarnel_ir::env::on(v); }

std::atomic<uint8_t> g_ceiling{static_cast<uint8_t>(DotKernel::Avx512Vnni)};

std::atomic<bool> g_avoid_panels{false};

// A tier equal to the ceiling passes too.
bool below_ceiling(DotKernel tier) { return static_cast<uint8_t>(tier) <= g_ceiling.load(std::memory_order_relaxed); }

}  // namespace

DotKernel tier_ceiling() { return static_cast<DotKernel>(g_ceiling.load(std::memory_order_relaxed)); }

testing::CapTier::CapTier(DotKernel ceiling) { g_ceiling.store(static_cast<uint8_t>(ceiling)); }
// Restores the top tier, not the value found at construction, so an inner guard's end would also
// lift an outer guard's cap.
testing::CapTier::~CapTier() { g_ceiling.store(static_cast<uint8_t>(DotKernel::Avx512Vnni)); }

testing::AvoidPanels::AvoidPanels() { g_avoid_panels.store(true); }
testing::AvoidPanels::~AvoidPanels() { g_avoid_panels.store(false); }
bool panels_allowed() { return !g_avoid_panels.load(std::memory_order_relaxed); }

bool use_avx512_quant() { return below_ceiling(DotKernel::Avx512Vnni) && simd_quant::have_avx512_quant(); }

bool have_avx2() {
  static const bool v = has_isa(IsaTier::Avx2);
  return v && below_ceiling(DotKernel::Avx2);
}

bool have_avx512bw() {
  static const bool v = has_isa(IsaTier::Avx512);
  // No tier stands for AVX-512 without VNNI, so this compares with the top one: any lowered
  // ceiling turns the probe off.
  return v && below_ceiling(DotKernel::Avx512Vnni);
}

// Bit positions equal the DotKernel values, and the mask may have gaps: AVX-512 VNNI without
// AVX-VNNI gives 1 + 2 + 8 = 11.
uint8_t host_dot_kernel_mask() {
  static const uint8_t mask = [] {
    uint8_t m = 1;
    if (has_isa(IsaTier::Avx2)) m |= 2;
    if (has_isa(IsaTier::AvxVnni)) m |= 4;
    if (has_isa(IsaTier::Avx512Vnni)) m |= 8;
    return m;
  }();
  return mask;
}

DotKernel host_dot_kernel() {
  static const DotKernel v = [] {
    if (has_isa(IsaTier::Avx512Vnni)) return DotKernel::Avx512Vnni;
    if (has_isa(IsaTier::AvxVnni)) return DotKernel::AvxVnni;
    if (has_isa(IsaTier::Avx2)) return DotKernel::Avx2;
    return DotKernel::Scalar;
  }();
  return v;
}

DotKernel selected_dot_kernel() { return std::min(host_dot_kernel(), tier_ceiling()); }

DotKernel runnable_tier(DotKernel tier) {
  // With mask 11 and tier 2, 11 >> 2 is 2, whose low bit is clear, so the host's own tier is
  // returned.
  return (host_dot_kernel_mask() >> static_cast<unsigned>(tier)) & 1 ? tier : host_dot_kernel();
}

bool uses_vnni_int4_direct(DotKernel tier) {
  if (tier < DotKernel::AvxVnni) return false;
  // The bit is 1 << tier, as in the mask.
  const uint8_t bit = tier == DotKernel::Avx512Vnni ? 8 : 4;
  return (host_dot_kernel_mask() & bit) != 0;
}

bool supports_int4_direct(DotKernel tier, uint64_t block_size, bool zero_points) {
  return !zero_points && block_size == 32 && uses_vnni_int4_direct(tier);
}

bool eight_bit_act_rule(std::optional<std::string_view> text) {
  return tarnel_ir::env::on_from(tarnel_ir::env::kEightBitAct, text);
}

bool disable_int4_simd_rule(std::optional<std::string_view> text) {
  return !tarnel_ir::env::on_from(tarnel_ir::env::kDisableInt4Simd, text);
}

uint64_t quant_group_rule(std::optional<std::string_view> text) {
  const uint64_t fallback = tarnel_ir::env::fallback_of(tarnel_ir::env::kEightBitActQgroup);
  if (!text) return fallback;
  const std::optional<uint64_t> v = tarnel_ir::env::number_from(tarnel_ir::env::kEightBitActQgroup, *text);
  if (!v) return fallback;
  // Zero also lands here. Above 16, 17 becomes 32 and 33 becomes 48.
  if (*v <= 16) return 16;
  // Rounding up would pass 2^64 for the last few values; they stay the
  // largest multiple of 16 instead.
  return *v > UINT64_MAX - 15 ? UINT64_MAX / 16 * 16 : (*v + 15) / 16 * 16;
}

bool off_switch_rule(std::optional<std::string_view> text) {
  return tarnel_ir::env::on_from(tarnel_ir::env::kMmInt4Gebp, text);
}

bool eight_bit_int16_activation() {
  static const bool v = eight_bit_act_rule(view_of(tarnel_ir::env::text(tarnel_ir::env::kEightBitAct)));
  return v;
}

bool int4_borrowed_simd_enabled() {
  static const bool v = disable_int4_simd_rule(view_of(tarnel_ir::env::text(tarnel_ir::env::kDisableInt4Simd)));
  return v;
}

uint64_t accepted_quant_group(uint64_t group) {
  // Clearing the lowest set bit leaves zero only for a power of two: 48 & 47 is 32, so 48 is
  // replaced.
  return (group & (group - 1)) == 0 ? group : tarnel_ir::env::fallback_of(tarnel_ir::env::kEightBitActQgroup);
}

uint64_t activation_quant_group() {
  // The check runs inside the static's initializer, so the message is written at most once per
  // process.
  static const uint64_t v = [] {
    const uint64_t asked = quant_group_rule(view_of(tarnel_ir::env::text(tarnel_ir::env::kEightBitActQgroup)));
    const uint64_t group = accepted_quant_group(asked);
    if (group != asked) {
      diagnostics::write_line(tarnel_ir::cat("zendra: ZENDRA_CPU_8BIT_ACT_QGROUP gives a group of ", asked,
                                             ", which is not a power of two; 16-bit activations use groups of 32"));
    }
    return group;
  }();
  return v;
}

bool int4_prefill_gebp_enabled() { return off_switch(tarnel_ir::env::kMmInt4Gebp); }
bool int8_prefill_gebp_enabled() { return off_switch(tarnel_ir::env::kMmInt8Gebp); }
bool int4_prefill_body_enabled() { return off_switch(tarnel_ir::env::kMmInt4Prefill); }
bool int4_nblock_body_enabled() { return off_switch(tarnel_ir::env::kMmInt4Nblk); }

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
