#include "ep_cpu/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
}  // namespace tarnel_ep_cpu
