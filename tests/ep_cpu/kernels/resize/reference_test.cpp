// Resize, GridSample and AffineGrid against float64 numpy references of the
// operators' definitions (tests/models/tarnel_models/spatial.py): tables of
// every mode, coordinate transformation, rounding, padding and dimensionality
// in one model each, run node by node on the kernels.
#include <gtest/gtest.h>

#include "ep_cpu/node_test_runner.h"

namespace {

TEST(SpatialReferences, KernelsMatchNumpy) {
  // f32 coordinates and values against float64: a few ulps of the largest
  // interpolated magnitudes (cubic weights reach 1.3).
  for (const char* name : {"resize_table", "grid_sample_table", "affine_grid_table"}) {
    auto c = tarnel_host_harness::build_model(name);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(tarnel_test::check_node_test_on_kernel(c->dir, {2e-5, 2e-5}), "") << name;
  }
}

}  // namespace
