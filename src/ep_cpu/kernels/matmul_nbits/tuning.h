// The process-wide tuning of MatMulNBits: processor probes, the integer dot
// tier and the environment switches. The probes and the switches marked
// "once" are read on first use and never change afterwards; the GEBP and
// borrowed-route switches are read on every check, the way a user toggles
// them between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

// Tier of the integer dot products.
enum class DotKernel : uint8_t { Scalar = 0, Avx2 = 1, AvxVnni = 2, Avx512Vnni = 3 };

// AVX2.
bool have_avx2();
// AVX2, AVX-512F and AVX-512BW.
bool have_avx512bw();
// Bit t set when the host can run tier t (bit 0 always).
uint8_t host_dot_kernel_mask();
// The tier selected_dot_kernel gave first, kept for the row bodies.
DotKernel host_dot_kernel();
// The best tier of this processor: 3 with AVX2, AVX-512F/BW/VL and AVX-512
// VNNI, 2 with AVX2 and AVX-VNNI, 1 with AVX2, else 0.
DotKernel selected_dot_kernel();
// `tier` when the host has it, else the host's own tier.
DotKernel runnable_tier(DotKernel tier);

// The int4 direct route applies: no zero points, a VNNI tier the host has,
// block size 32.
bool supports_int4_direct(DotKernel tier, uint64_t block_size, bool zero_points);
// A VNNI tier the host has (keeps those hosts off the nibble route).
bool uses_vnni_int4_direct(DotKernel tier);

// ZENDRA_CPU_8BIT_ACT (once): 16-bit activations for 8-bit weights at
// accuracy level 2 and above. Off for "0", "f32", "off", "fp32", "false"
// (trimmed, any letter case); on otherwise and when unset.
bool eight_bit_int16_activation();
// ZENDRA_CPU_DISABLE_INT4_SIMD (once): the borrowed 4-bit route's SIMD block
// dot. On when unset, not UTF-8, empty or "0" (trimmed); off otherwise.
bool int4_borrowed_simd_enabled();
// ZENDRA_CPU_8BIT_ACT_QGROUP (once): group of the 16-bit activation
// quantizer; 32 when unset or not a number, 16 up to 16, else rounded up to a
// multiple of 16. A result that is not a power of two is refused (one line
// on standard error) and 32 used: the u8 route cuts each weight block into
// groups from the block's own start, which match the quantizer's groups only
// when the group divides the block size.
uint64_t activation_quant_group();

// Read on every call: ZENDRA_CPU_MM_INT4_GEBP and ZENDRA_CPU_MM_INT8_GEBP are
// off for "0" or "off" (trimmed, any letter case); ZENDRA_CPU_MM_INT4_PREFILL
// and ZENDRA_CPU_MM_INT4_NBLK follow the same rule.
bool int4_prefill_gebp_enabled();
bool int8_prefill_gebp_enabled();
bool int4_prefill_body_enabled();
bool int4_nblock_body_enabled();

// The processor tier the kernels may use: the selected tier, the AVX2 and
// AVX-512 BW probes and the AVX-512 quantizers all stay at or below it. It is
// the highest tier unless a test lowers it (testing::CapTier), so that every
// lower tier's path runs on a processor that has the higher ones.
DotKernel tier_ceiling();
// The AVX-512 block quantizers may run (and the ceiling allows them).
bool use_avx512_quant();

namespace testing {
// Lowers the ceiling for the guard's lifetime, process-wide (decode workers
// see it too); guards do not nest.
class CapTier {
 public:
  explicit CapTier(DotKernel ceiling);
  ~CapTier();
  CapTier(const CapTier&) = delete;
  CapTier& operator=(const CapTier&) = delete;
};
// Keeps 4-bit products off the int4 panels for the guard's lifetime, so
// that the routes the panels outran still run in tests; guards do not nest.
class AvoidPanels {
 public:
  AvoidPanels();
  ~AvoidPanels();
  AvoidPanels(const AvoidPanels&) = delete;
  AvoidPanels& operator=(const AvoidPanels&) = delete;
};
}  // namespace testing
// False while a testing::AvoidPanels guard lives.
bool panels_allowed();

// The value rules from explicit texts (none: unset or not UTF-8).
bool eight_bit_act_rule(std::optional<std::string_view> text);
bool disable_int4_simd_rule(std::optional<std::string_view> text);  // true: SIMD on
// The group by the rule, before the power-of-two check.
uint64_t quant_group_rule(std::optional<std::string_view> text);
// The group in force for a rule value: itself when a power of two, else 32.
uint64_t accepted_quant_group(uint64_t group);
bool off_switch_rule(std::optional<std::string_view> text);  // true: on

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
