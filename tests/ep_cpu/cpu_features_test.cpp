#include "ep_cpu/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ep_cpu/kernels/matmul_nbits/tuning.h"
#include "support/child_process.h"

namespace tarnel_ep_cpu {
namespace {

TEST(CpuFeaturesTest, SupersetRelationsHold) {
  uint32_t f = cpu_features();
  std::printf("detected: %s\n", cpu_feature_names());
  EXPECT_TRUE(!(f & kAvx512F) || (f & kAvx2));
  EXPECT_TRUE(!(f & kAvx512Vnni) || (f & kAvx512F));
  EXPECT_TRUE(!(f & kAmxInt8) || (f & kAmxTile));
  EXPECT_EQ(cpu_features(), f);  // computed once
  EXPECT_EQ(supports(0), true);
}

constexpr uint32_t kAvx2Set = kAvx2 | kFma | kF16c;
constexpr uint32_t kAvx512Set = kAvx2Set | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Dq;
// Sapphire Rapids, Zen 5 and Alder Lake as the detection reports them.
constexpr uint32_t kSapphire = kAvx512Set | kAvx512Vnni | kAvx512Bf16 | kAvxVnni | kAmxTile | kAmxInt8;
constexpr uint32_t kZen5 = kAvx512Set | kAvx512Vnni | kAvx512Bf16 | kAvxVnni;
constexpr uint32_t kAlderLake = kAvx2Set | kAvxVnni;

TEST(CpuFeaturesTest, TierCapMasksToWhatThatTierHas) {
  struct Case {
    uint32_t detected;
    const char* tier;  // null: no cap
    uint32_t expected;
  };
  const Case cases[] = {
      {kSapphire, nullptr, kSapphire},
      {kSapphire, "amx", kSapphire},
      {kSapphire, "avx512vnni", kZen5},  // BF16 and AVX-VNNI stay with VNNI
      {kSapphire, "avx512", kAvx512Set},
      {kSapphire, "avxvnni", kAlderLake},
      {kSapphire, "avx2", kAvx2Set},
      {kSapphire, " avx2\n", kAvx2Set},  // trimmed, as every variable
      {kZen5, "amx", kZen5},             // a cap never adds a feature
      {kAlderLake, "avx512", kAvx2Set},
      {kAvx2Set, "avxvnni", kAvx2Set},
      {kSapphire, "AVX2", kSapphire},  // not a tier: no cap
      {kSapphire, "sse4", kSapphire},
      {kSapphire, "", kSapphire},
  };
  for (const Case& c : cases) {
    const auto tier = c.tier ? std::optional<std::string_view>(c.tier) : std::nullopt;
    EXPECT_EQ(feature_names(cap_to_tier(c.detected, tier)), feature_names(c.expected))
        << (c.tier ? c.tier : "<none>") << " of " << feature_names(c.detected);
  }
  // A CPU of each tier keeps everything it has when capped to its own tier.
  for (const CpuTier& t : cpu_tiers()) {
    const uint32_t own = t.keeps == ~0u ? kSapphire : t.keeps;
    EXPECT_EQ(own & t.defining, t.defining) << t.name;
    EXPECT_EQ(cap_to_tier(own, t.name), own) << t.name;
  }
}

// A tier is asked for as a whole: its mask is every feature its units are
// built with, the masks nest as the build flags do, and a process capped to a
// tier still has that tier's units.
TEST(CpuFeaturesTest, IsaTiersAskForEveryFeatureOfTheirUnits) {
  using enum IsaTier;
  EXPECT_EQ(isa_tier_features(Avx2), kAvx2Set);
  EXPECT_EQ(isa_tier_features(Avx512), kAvx512Set);
  const std::pair<IsaTier, IsaTier> nested[] = {{Avx2, AvxVnni},   {Avx2, Avx512},       {Avx512, Avx512Vnni},
                                                {Avx512, Avx512Bf16}, {Avx512Vnni, Amx}};
  for (const auto& [lower, upper] : nested)
    EXPECT_EQ(isa_tier_features(upper) & isa_tier_features(lower), isa_tier_features(lower));
  const std::pair<const char*, IsaTier> caps[] = {
      {"avx2", Avx2}, {"avxvnni", AvxVnni}, {"avx512", Avx512}, {"avx512vnni", Avx512Vnni}, {"amx", Amx}};
  for (const auto& [name, tier] : caps) {
    const uint32_t capped = cap_to_tier(kSapphire, name);
    EXPECT_EQ(capped & isa_tier_features(tier), isa_tier_features(tier)) << name;
  }
  for (IsaTier t : {Avx2, AvxVnni, Avx512, Avx512Vnni, Avx512Bf16})
    EXPECT_EQ(has_isa(t), supports(isa_tier_features(t))) << static_cast<int>(t);
  EXPECT_EQ(has_isa(Amx), supports(isa_tier_features(Amx)) && amx_int8_available());
}

// Runs with TARNEL_CPU_TIER set by the parent test below.
TEST(CpuFeaturesTest, DISABLED_ChildHonoursTheCap) {
  const std::string tier = std::getenv("TARNEL_CPU_TIER");
  EXPECT_EQ(std::string(cpu_tier_cap()), tier);
  EXPECT_EQ(cpu_features(), cap_to_tier(detected_cpu_features(), tier));
  const bool avx512 = tier == "avx512vnni" || tier == "avx512";
  EXPECT_EQ(supports(kAvx512F), avx512 && supports(kAvx512F));
  EXPECT_EQ(has_isa(IsaTier::Avx512), avx512 && has_isa(IsaTier::Avx512));
  EXPECT_FALSE(has_isa(IsaTier::Amx));
  EXPECT_FALSE(amx_int8_available());
  using kernels::matmul_nbits::DotKernel;
  const DotKernel top = kernels::matmul_nbits::selected_dot_kernel();
  EXPECT_LE(top, tier == "avx512vnni" ? DotKernel::Avx512Vnni : tier == "avxvnni" ? DotKernel::AvxVnni
                                                                                  : DotKernel::Avx2);
}

TEST(CpuFeaturesTest, CapReachesTheProcessAndGatesAmx) {
  for (const char* tier : {"avx512vnni", "avx2"}) {
    if ((detected_cpu_features() & find_cpu_tier(tier)->defining) != find_cpu_tier(tier)->defining) {
      std::printf("[  SKIPPED ] %s: this CPU is not of that tier\n", tier);
      continue;
    }
    auto r = tarnel_test::run_test_in_child("CpuFeaturesTest.DISABLED_ChildHonoursTheCap",
                                            {{"TARNEL_CPU_TIER", tier}});
    EXPECT_TRUE(r.passed()) << tier << "\n" << r.output;
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu
