// FusedGemm and FusedMatMulBias against a double reference: batched and 1-D
// products with row, full-shape and scalar biases on every element type and
// route (the half decode GEMV, the direct write into a Float32 output, the
// buffered narrowing), Relu's treatment of negatives and NaNs, and the
// output length both must match.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/kernels/gemm/fused_gemm.h"
#include "ep_cpu/kernels/gemm/fused_matmul_bias.h"
#include "ep_cpu/kernels/matmul/matmul_test_util.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/text.h"

namespace fused_test {

using matmul_test::run;
using matmul_test::Tensor;
using tarnel_ir::DataType;

std::unique_ptr<tarnel_ep_api::Kernel> make(bool relu, bool const_b) {
  tarnel_ir::Node node = tarnel_test::node_with(relu ? "FusedGemm" : "FusedMatMulBias",
                                                {{"transA", tarnel_ir::Attribute::Int(1)}});
  auto k = relu ? tarnel_ep_cpu::kernels::fused_gemm::FusedGemmFactory().create(node, {})
                : tarnel_ep_cpu::kernels::fused_matmul_bias::FusedMatMulBiasFactory().create(node, {});
  EXPECT_TRUE(k);
  (*k)->set_constant_inputs({false, const_b});
  return std::move(*k);
}

struct Case {
  std::vector<uint64_t> a, b, bias;
  bool const_b = false;
};

const Case kCases[] = {
    {{2, 3, 8}, {8, 6}, {6}},           // row bias over every batch
    {{2, 3, 8}, {8, 6}, {2, 3, 6}},     // full-shape bias
    {{2, 3, 8}, {2, 8, 6}, {}},         // scalar bias
    {{4, 8}, {8, 5}, {4, 1}},           // column bias
    {{1, 64}, {64, 40}, {40}, true},    // one row: the half decode GEMV
    {{1, 64}, {64, 40}, {1, 40}},       // one row, bias of the output's shape
    {{8}, {8, 6}, {6}},                 // 1-D A: the row axis is dropped
    {{0, 8}, {8, 6}, {6}},              // no rows
    // A constant weight: its panel copy, the bias added by the product's tasks
    {{2, 5, 300}, {300, 48}, {48}, true},
    {{3, 16}, {16, 20}, {20}, true},    // no panel copy (20 columns)
    {{1, 1, 32}, {32, 16}, {16}, true}, // one row: the bias in a pass of its own
};

TEST(FusedGemmKernels, MatchDoubleOnEveryTypeAndRoute) {
  for (bool relu : {true, false})
    for (DataType t : {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64})
      for (const Case& c : kCases) {
        const Tensor a = matmul_test::make(t, c.a, 11);
        const Tensor b = matmul_test::make(t, c.b, 12);
        const Tensor bias = matmul_test::make(t, c.bias, 13);
        const matmul_test::Expected e = matmul_test::numpy_matmul(a, b);
        std::vector<double> want = e.value, mag = e.mag;
        // Bias aligned from the right, an extent of 1 repeating.
        const size_t r = e.dims.size();
        for (size_t i = 0; i < want.size(); ++i) {
          size_t rem = i, off = 0, stride = 1;
          for (size_t ax = r; ax-- > 0;) {
            const size_t idx = rem % e.dims[ax];
            rem /= e.dims[ax];
            const size_t bax = ax + c.bias.size();
            if (bax >= r) {
              const uint64_t d = c.bias[bax - r];
              off += (d == 1 ? 0 : idx) * stride;
              stride *= d;
            }
          }
          want[i] += bias.at(off);
          mag[i] += std::fabs(bias.at(off));
          if (relu && want[i] < 0) want[i] = 0;
        }
        const auto k = make(relu, c.const_b);
        const std::string what = tarnel_ir::cat(relu ? "FusedGemm " : "FusedMatMulBias ", int(t), " ",
                                                tarnel_ir::list_text(c.a), " x ", tarnel_ir::list_text(c.b), " + ",
                                                tarnel_ir::list_text(c.bias));
        // A Float32 result of the same element type goes straight into the
        // output; a strided one is buffered and copied.
        for (bool strided : {false, true}) {
          Tensor out = strided && e.dims.size() >= 2 ? matmul_test::make(t, e.dims, 1, true)
                                                      : matmul_test::output(t, e.dims);
          ASSERT_EQ(run(*k, {&a, &b, &bias}, out), "ok") << what;
          std::vector<float> got(out.numel());
          for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<float>(out.at(i));
          gemm_test::expect_close(got.data(), want, mag, t == DataType::Float64 ? 0 : e.k, what,
                                  matmul_test::output_rel(t));
        }
      }
}

TEST(FusedGemmKernels, ReluZeroesNegativesAndKeepsNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor a = matmul_test::output(DataType::Float32, {3, 1}), b = matmul_test::output(DataType::Float32, {1, 1}),
         bias = matmul_test::output(DataType::Float32, {1});
  const float av[] = {-2.0f, nan, 3.0f}, bv[] = {1.0f}, biasv[] = {0.5f};
  std::memcpy(a.bytes.data(), av, sizeof av);
  std::memcpy(b.bytes.data(), bv, sizeof bv);
  std::memcpy(bias.bytes.data(), biasv, sizeof biasv);
  Tensor out = matmul_test::output(DataType::Float32, {3, 1});
  ASSERT_EQ(run(*make(true, false), {&a, &b, &bias}, out), "ok");
  EXPECT_EQ(out.at(0), 0.0);
  EXPECT_FALSE(std::signbit(out.at(0)));
  EXPECT_TRUE(std::isnan(out.at(1)));
  EXPECT_EQ(out.at(2), 3.5);
}

// An output whose length is not the product's is refused on every route,
// the direct write included (a longer output would keep stale values).
TEST(FusedGemmKernels, OutputLengthMustBeTheProducts) {
  for (bool relu : {true, false})
    for (DataType t : {DataType::Float32, DataType::Float16})
      for (uint64_t rows : {2u, 4u}) {
        const Tensor a = matmul_test::make(t, {3, 8}, 1), b = matmul_test::make(t, {8, 5}, 2),
                     bias = matmul_test::make(t, {5}, 3);
        Tensor out = matmul_test::output(t, {rows, 5});
        const std::string op = relu ? "FusedGemm" : "FusedMatMulBias";
        EXPECT_EQ(run(*make(relu, false), {&a, &b, &bias}, out),
                  tarnel_ir::cat("kernel execution failed: ", op, ": output element count ", rows * 5,
                                 " does not match produced 15"));
      }
}

TEST(FusedGemmKernels, Refusals) {
  const Tensor a = matmul_test::make(DataType::Float32, {3, 8}, 1), b = matmul_test::make(DataType::Float32, {7, 5}, 2),
               b_ok = matmul_test::make(DataType::Float32, {8, 5}, 2),
               bias = matmul_test::make(DataType::Float32, {3}, 3);
  Tensor out = matmul_test::output(DataType::Float32, {3, 5});
  for (bool relu : {true, false}) {
    const std::string op = relu ? "FusedGemm" : "FusedMatMulBias";
    const auto k = make(relu, false);
    EXPECT_EQ(run(*k, {&a, &b_ok}, out), "kernel execution failed: " + op + ": expected 3..=3 inputs, got 2");
    EXPECT_EQ(run(*k, {&a, &b, &bias}, out), "kernel execution failed: MatMul: inner dims disagree (8 vs 7)");
    EXPECT_EQ(run(*k, {&a, &b_ok, &bias}, out), "broadcast incompatible: [3] vs [3, 5]");
  }
}

}  // namespace fused_test
