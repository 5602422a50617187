// The MatMul kernel end to end over its routes, element types, broadcasting
// and 1-D promotion, strided operands and empty dimensions; its geometry and
// its per-kernel cache of constant inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/matmul/half_gemm.h"
#include "ep_cpu/kernels/matmul/half_gemv.h"
#include "ep_cpu/kernels/matmul/half_route.h"
#include "ep_cpu/kernels/matmul/x86_bf16.h"
#include "ep_cpu/kernels/matmul/dense_drivers.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/geometry.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/kernels/matmul/weight_transpose.h"
#include "ir/text.h"
#include "matmul_test_util.h"

namespace matmul_kernel_test {

namespace mm = tarnel_ep_cpu::kernels::matmul;
namespace wt = tarnel_ep_cpu::kernels::weight_transpose;
using matmul_test::Expected;
using matmul_test::expect_product;
using matmul_test::numpy_matmul;
using matmul_test::Tensor;
using tarnel_ir::DataType;

tarnel_ep_api::Result<void> run(const mm::MatMulKernel& k, const Tensor& a, const Tensor& b, Tensor& out) {
  const tarnel_ep_api::TensorView in[] = {a.view(), b.view()};
  const tarnel_ep_api::TensorMut o[] = {out.mut()};
  return k.execute(in, o);
}

struct Case {
  std::vector<uint64_t> a, b;
  bool a_t = false, b_t = false;  // stored transposed (strided views)
};

const Case kCases[] = {
    {{7}, {7}},                              // [K] x [K]: one value
    {{5}, {2, 5, 3}},                        // 1-D A broadcast over B's batch
    {{4, 6}, {6}},                           // 1-D B
    {{1, 17}, {17, 65}},                     // decode row
    {{2, 1, 6, 16}, {3, 16, 17}},            // batch [2, 3] from [2, 1] and [3]
    {{3, 15, 64}, {64, 63}},                 // B shared by every batch
    {{65, 7}, {7, 5}, true, true},           // both strided
    {{2, 63, 33}, {2, 33, 64}, false, true}, // strided B
    {{0, 5}, {5, 4}},                        // M = 0
    {{3, 5}, {5, 0}},                        // N = 0
    {{3, 0}, {0, 4}},                        // K = 0: zeros
    {{2, 0, 3, 4}, {4, 2}},                  // empty batch
    {{130, 300}, {300, 70}},                 // several K blocks and column tasks
    {{2, 1024}, {1024, 1024}},               // f16: K*N reaches the half prefill GEBP
};

TEST(MatMulKernel, EveryTypeRouteAndBackendMatchesNumpy) {
  for (const char* backend : {"", "generic"}) {
    if (*backend) {
      setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
    } else {
      unsetenv("VORQ_CPU_GEMM_BACKEND");
    }
    for (DataType t : {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64})
      for (const Case& c : kCases) {
        const Tensor a = matmul_test::make(t, c.a, 1, c.a_t);
        const Tensor b = matmul_test::make(t, c.b, 2, c.b_t);
        const Expected e = numpy_matmul(a, b);
        Tensor out = matmul_test::output(t, e.dims);
        const mm::MatMulKernel k;
        const auto st = run(k, a, b, out);
        const std::string what = tarnel_ir::cat(backend, " ", int(t), " ", tarnel_ir::list_text(c.a), " x ",
                                                tarnel_ir::list_text(c.b));
        ASSERT_TRUE(st.has_value()) << what << ": " << st.error();
        expect_product(out, e, what);
      }
  }
  unsetenv("VORQ_CPU_GEMM_BACKEND");
}

TEST(MatMulKernel, MixedTypesAndAnAliasedOutput) {
  // f16 x f32 into bf16, and f64 x f16 into f32: the f32 routes widen both.
  const Tensor a = matmul_test::make(DataType::Float16, {9, 20}, 3);
  const Tensor b = matmul_test::make(DataType::Float32, {20, 11}, 4);
  Tensor out = matmul_test::output(DataType::BFloat16, {9, 11});
  const mm::MatMulKernel k;
  ASSERT_TRUE(run(k, a, b, out).has_value());
  expect_product(out, numpy_matmul(a, b), "f16 x f32 -> bf16");
  const Tensor a2 = matmul_test::make(DataType::Float64, {4, 4}, 5);
  const Tensor b2 = matmul_test::make(DataType::Float16, {4, 4}, 6);
  Tensor out2 = matmul_test::output(DataType::Float32, {4, 4});
  ASSERT_TRUE(run(k, a2, b2, out2).has_value());
  expect_product(out2, numpy_matmul(a2, b2), "f64 x f16 -> f32");
  // The output is A's own storage: the direct route must not be taken.
  Tensor sq = matmul_test::make(DataType::Float32, {8, 8}, 7);
  const Tensor b3 = matmul_test::make(DataType::Float32, {8, 8}, 8);
  const Expected e = numpy_matmul(sq, b3);
  EXPECT_FALSE(mm::output_is_direct_f32_eligible(sq.view(), b3.view(), sq.mut()));
  ASSERT_TRUE(run(k, sq, b3, sq).has_value());
  expect_product(sq, e, "in place");
}

TEST(MatMulKernel, Errors) {
  const mm::MatMulKernel k;
  const Tensor a = matmul_test::make(DataType::Float32, {2, 3}, 1);
  Tensor out = matmul_test::output(DataType::Float32, {2, 2});
  const tarnel_ep_api::TensorView one[] = {a.view()};
  const tarnel_ep_api::TensorMut outs[] = {out.mut()};
  EXPECT_EQ(k.execute(one, outs).error().message(), "kernel execution failed: MatMul: expected 2..=2 inputs, got 1");
  const tarnel_ep_api::TensorView two[] = {a.view(), a.view()};
  EXPECT_EQ(k.execute(two, {}).error().message(),
            "kernel execution failed: MatMul: expected at least 1 output(s), got 0");
  EXPECT_EQ(run(k, a, a, out).error().message(), "kernel execution failed: MatMul: inner dims disagree (3 vs 2)");
  const Tensor scalar = matmul_test::make(DataType::Float32, {}, 2);
  EXPECT_EQ(run(k, scalar, a, out).error().message(),
            "kernel execution failed: MatMul: operands must be at least 1-D");
  const Tensor a3 = matmul_test::make(DataType::Float32, {2, 2, 3}, 3);
  const Tensor b3 = matmul_test::make(DataType::Float32, {3, 3, 2}, 4);
  EXPECT_EQ(run(k, a3, b3, out).error().message(), "broadcast incompatible: [2] vs [3]");
  Tensor wrong = matmul_test::output(DataType::Float32, {2, 3});
  const Tensor b = matmul_test::make(DataType::Float32, {3, 2}, 5);
  EXPECT_EQ(run(k, a, b, wrong).error().message(),
            "kernel execution failed: MatMul: output element count 6 does not match result length 4");
  Tensor ints = matmul_test::make(DataType::Float32, {2, 3}, 6);
  ints.dtype = DataType::Int32;
  const auto e = run(k, ints, b, out);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message().find("MatMul: unsupported element type Int32"), std::string::npos)
      << e.error().message();
}

TEST(MatMulGeometry, PromotionAndBroadcast) {
  auto g = [](std::vector<uint64_t> a, std::vector<uint64_t> b) { return *mm::matmul_geometry(a, b); };
  const auto s = g({6}, {6});
  EXPECT_TRUE(s.batch_shape.empty());
  EXPECT_EQ(s.output_len, 1u);
  EXPECT_EQ(s.b_rank, 2u);
  const auto v = g({4}, {2, 4, 5});
  EXPECT_EQ(v.batch_shape, (std::vector<uint64_t>{2}));
  EXPECT_EQ(v.output_len, 10u);
  const auto w = g({2, 1, 3, 4}, {3, 4, 5});
  EXPECT_EQ(w.batch_shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(w.a_batch_strides, (std::vector<uint64_t>{1, 1}));
  std::vector<std::pair<uint64_t, uint64_t>> order;
  mm::for_each_batch(w, [&](uint64_t, uint64_t am, uint64_t bm) { order.emplace_back(am, bm); });
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
}

TEST(MatMulFactory, FlopEstimate) {
  using Shapes = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{2, 3, 4}, {4, 5}}), 240u);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{2, 3}, {4, 5}}), std::nullopt);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{2, 3}}), std::nullopt);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{}, {3}}), std::nullopt);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{3}, {3}}), 6u);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{2, 1, 3, 4}, {5, 4, 6}}), 2u * 10 * 3 * 6 * 4);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{2, 3, 4}, {3, 4, 5}}), std::nullopt);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{0, 4}, {4, 5}}), 0u);
  EXPECT_EQ(mm::matmul_flop_estimate(Shapes{{1 << 30, 1 << 30}, {1 << 30, 1 << 30}}), UINT64_MAX);
}

TEST(MatMulPrepack, ConstantInputsConvertOnceAndTransposedWeightsAreShared) {
  // A constant f16 B beside an f32 A takes the f32 route: its copy is made on
  // the first execution and reused; a contiguous f32 constant is never copied.
  const Tensor a = matmul_test::make(DataType::Float32, {3, 8}, 1);
  Tensor b = matmul_test::make(DataType::Float16, {8, 4}, 2);
  mm::MatMulKernel k;
  k.set_constant_inputs({true, true});
  Tensor out = matmul_test::output(DataType::Float32, {3, 4});
  ASSERT_TRUE(run(k, a, b, out).has_value());
  EXPECT_TRUE(k.prepack().dense_cached(1));
  EXPECT_FALSE(k.prepack().dense_cached(0));
  const Expected first = numpy_matmul(a, b);
  std::fill(b.bytes.begin(), b.bytes.end(), 0);  // a constant never changes: the copy stands
  ASSERT_TRUE(run(k, a, b, out).has_value());
  expect_product(out, first, "cached constant");

  // Two kernels over one constant bf16 decode weight share one transposed copy;
  // only the inserting kernel evicts it, the other's copy stays valid.
  const bool gemv = tarnel_ep_cpu::kernels::half_gemv::simd_available(DataType::BFloat16);
  const Tensor x = matmul_test::make(DataType::BFloat16, {1, 64}, 3);
  const Tensor w = matmul_test::make(DataType::BFloat16, {64, 40}, 4);
  const Expected want = numpy_matmul(x, w);
  auto k1 = std::make_unique<mm::MatMulKernel>();
  auto k2 = std::make_unique<mm::MatMulKernel>();
  k1->set_constant_inputs({false, true});
  k2->set_constant_inputs({false, true});
  Tensor y = matmul_test::output(DataType::BFloat16, {1, 40});
  ASSERT_TRUE(run(*k1, x, w, y).has_value());
  expect_product(y, want, "first kernel");
  ASSERT_TRUE(run(*k2, x, w, y).has_value());
  expect_product(y, want, "second kernel");
  const wt::WeightTransposeKey key{reinterpret_cast<uintptr_t>(w.bytes.data()), 64, 40, 1};
  if (!gemv) GTEST_SKIP() << "CPU lacks the vector GEMV";
  ASSERT_NE(k1->prepack().transposed_b_half_slot(), nullptr);
  EXPECT_TRUE(k1->prepack().transposed_b_half_slot()->inserted);
  EXPECT_FALSE(k2->prepack().transposed_b_half_slot()->inserted);
  EXPECT_TRUE(wt::weight_transpose_f16().contains(key));
  k1.reset();
  EXPECT_FALSE(wt::weight_transpose_f16().contains(key));
  ASSERT_TRUE(run(*k2, x, w, y).has_value());
  expect_product(y, want, "after the first kernel is gone");
  // A non-constant weight of the same shape runs in place (no slot).
  mm::MatMulKernel k3;
  ASSERT_TRUE(run(k3, x, w, y).has_value());
  expect_product(y, want, "non-constant");
  EXPECT_EQ(k3.prepack().transposed_b_half_slot(), nullptr);
}

TEST(MatMulPrepack, TransposedF32WeightForGemm) {
  const std::vector<float> b = gemm_test::random_floats(12, 1);
  mm::MatMulPrepack p1, p2, other;
  p1.set_constant(1, true);
  p2.set_constant(1, true);
  EXPECT_FALSE(other.transposed_b(b, 3, 4).has_value());  // B not constant
  EXPECT_FALSE(p1.transposed_b(b, 4, 4).has_value());     // wrong length
  const auto t1 = p1.transposed_b(b, 3, 4);
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ((*t1)[1], b[4]);
  EXPECT_EQ(p2.transposed_b(b, 3, 4)->data(), t1->data());
  EXPECT_TRUE(p1.transposed_b_slot()->inserted);
  EXPECT_FALSE(p2.transposed_b_slot()->inserted);
  const std::vector<float> b2(12, 1.0f);
  EXPECT_FALSE(p1.transposed_b(b2, 3, 4).has_value());  // the slot remembers its first B
}

// Products with a constant f32 weight run on the weight's panel copy: the
// same bits as the weight read in place, for one row and stacked batches; a
// width that is no multiple of the panel has a padded copy (for several rows
// only); a second weight or a non-constant one keeps to the in-place engine.
TEST(MatMulPrepack, ConstantWeightRunsOnItsPanelCopy) {
  const std::vector<float> w = gemm_test::random_floats(96 * 48, 5);
  mm::MatMulPrepack p;
  p.set_constant(1, true);
  EXPECT_FALSE(p.b_panels(std::span(w).first(96 * 40), 96, 40).has_value());  // 40 columns: no panels
  const auto panels = p.b_panels(w, 96, 48);
  ASSERT_TRUE(panels.has_value());
  EXPECT_EQ((*panels)[16], w[48]);  // row 1 of the first panel
  EXPECT_EQ((*panels)[96 * 16], w[16]);  // row 0 of the second
  EXPECT_FALSE(p.b_panels(std::span(w).first(48 * 48), 48, 48).has_value());  // another B
  mm::MatMulPrepack plain;
  EXPECT_FALSE(plain.b_panels(w, 96, 48).has_value());
  // 40 columns: three panels, the last one's 8 missing columns zero; whole
  // panels have no padded copy.
  mm::MatMulPrepack narrow;
  narrow.set_constant(1, true);
  EXPECT_FALSE(narrow.b_panels_padded(w, 96, 48).has_value());
  const auto padded = narrow.b_panels_padded(std::span(w).first(96 * 40), 96, 40);
  ASSERT_TRUE(padded.has_value());
  ASSERT_EQ(padded->size(), 96u * 48);
  EXPECT_EQ((*padded)[2 * 96 * 16 + 16 + 7], w[40 + 39]);  // row 1, column 39
  EXPECT_EQ((*padded)[2 * 96 * 16 + 16 + 8], 0.0f);

  // 1000 columns: padded panels for several rows, the in-place engine for one.
  for (uint64_t n : {1024, 1000})
  for (const std::vector<uint64_t>& a_dims :
       {std::vector<uint64_t>{1, 300}, std::vector<uint64_t>{1, 1, 300}, std::vector<uint64_t>{2, 8, 300}}) {
    const Tensor b = matmul_test::make(DataType::Float32, {300, n}, 6);
    const Tensor a = matmul_test::make(DataType::Float32, a_dims, 7);
    std::vector<uint64_t> out_dims = a_dims;
    out_dims.back() = n;
    mm::MatMulKernel constant, in_place;
    constant.set_constant_inputs({false, true});
    Tensor got = matmul_test::output(DataType::Float32, out_dims), want = got;
    ASSERT_TRUE(run(constant, a, b, got).has_value());
    ASSERT_TRUE(run(in_place, a, b, want).has_value());
    EXPECT_EQ(got.bytes, want.bytes);
    expect_product(got, numpy_matmul(a, b), "panel copy");
  }
}

// A constant 16-bit weight the half GEBP would take runs the f32 engine on
// its widened panels: the f32 results (before narrowing, which would hide a
// summation that differs) carry the bits of the GEBP. A weight the GEBP does
// not take, an N without whole panels, one row, or a B that is not constant
// keep the half route.
TEST(MatMulPrepack, ConstantHalfWeightGivesTheBitsOfTheHalfGebp) {
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    const bool gebp = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2) && mm::half_prefill_gebp_enabled() &&
                      !(t == DataType::BFloat16 && tarnel_ep_cpu::kernels::matmul::x86_bf16::available());
    struct Shape {
      std::vector<uint64_t> a, b;
      bool panels;
    };
    for (const Shape& s : {Shape{{2, 5, 1024}, {1024, 1040}, true}, Shape{{3, 1100}, {1100, 1024}, true},
                           Shape{{4, 1024}, {1024, 1030}, false}, Shape{{1, 1024}, {1024, 1024}, false},
                           Shape{{4, 512}, {512, 512}, false}}) {
      const Tensor a = matmul_test::make(t, s.a, 8), b = matmul_test::make(t, s.b, 9);
      const mm::MatMulGeometry g = mm::matmul_geometry(a.dims, b.dims).value();
      mm::MatMulPrepack constant, plain;
      constant.set_constant(1, true);
      const auto want = mm::try_matmul_half(a.view(), b.view(), g).value();
      ASSERT_TRUE(want.has_value());
      EXPECT_FALSE(mm::try_half_constant_b(plain, a.view(), b.view(), g).value().has_value());
      for (int call = 0; call < 2; ++call) {  // the panels made, then reused
        const auto got = mm::try_half_constant_b(constant, a.view(), b.view(), g).value();
        ASSERT_EQ(got.has_value(), gebp && s.panels) << s.b[1];
        if (got) {
          EXPECT_TRUE(gemm_test::same_bits(got->data(), want->data(), want->size())) << s.b[1];
        }
      }
    }
  }
  // A kernel that caches no converted constants makes no widened panels.
  namespace gwc = tarnel_ep_cpu::kernels::governed_weight_cache;
  gwc::MATMUL_DENSE_CACHE_ENABLED = false;
  mm::MatMulPrepack uncached;
  gwc::MATMUL_DENSE_CACHE_ENABLED = true;
  uncached.set_constant(1, true);
  const std::vector<uint16_t> w(64 * 32, 0x3C00);
  EXPECT_FALSE(uncached.b_panels_widened(DataType::Float16, w, 64, 32).has_value());
  mm::MatMulPrepack cached;
  cached.set_constant(1, true);
  EXPECT_EQ(cached.b_panels_widened(DataType::Float16, w, 64, 32).value()[16 * 64], 1.0f);  // second panel
}

// The kernel narrows such a product into its 16-bit output as each column
// task finishes its rows (one block of rows, several on the pool): the bits
// of narrowing the route's f32 result, on the call that makes the panels and
// on the next. An output of another type keeps the f32 result.
TEST(MatMulPrepack, ConstantHalfWeightNarrowsIntoTheOutput) {
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    const bool gebp = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2) && mm::half_prefill_gebp_enabled() &&
                      !(t == DataType::BFloat16 && tarnel_ep_cpu::kernels::matmul::x86_bf16::available());
    for (const auto& [ad, bd] : {std::pair<std::vector<uint64_t>, std::vector<uint64_t>>{{2, 5, 1024}, {1024, 1040}},
                                 {{100, 1024}, {1024, 1024}}}) {
      const Tensor a = matmul_test::make(t, ad, 19), b = matmul_test::make(t, bd, 20);
      const mm::MatMulGeometry g = mm::matmul_geometry(a.dims, b.dims).value();
      std::vector<uint64_t> out_dims = ad;
      out_dims.back() = bd.back();
      Tensor want = matmul_test::output(t, out_dims);
      const auto wide = mm::try_matmul_half(a.view(), b.view(), g).value();
      ASSERT_TRUE(wide.has_value());
      ASSERT_TRUE(tarnel_ep_cpu::dtype::write_dense_f32_narrow("MatMul", want.mut(), *wide).has_value());
      mm::MatMulKernel kernel;
      kernel.set_constant_inputs({false, true});
      for (int call = 0; call < 2; ++call) {
        Tensor got = matmul_test::output(t, out_dims);
        ASSERT_TRUE(run(kernel, a, b, got).has_value());
        EXPECT_EQ(got.bytes, want.bytes) << ad[0] << " call " << call;
      }
      mm::MatMulPrepack constant;
      constant.set_constant(1, true);
      Tensor f32 = matmul_test::output(DataType::Float32, out_dims), into = matmul_test::output(t, out_dims);
      EXPECT_FALSE(mm::try_half_constant_b_into(constant, a.view(), b.view(), g, f32.mut()).value());
      EXPECT_EQ(mm::try_half_constant_b_into(constant, a.view(), b.view(), g, into.mut()).value(), gebp);
    }
  }
}

// Float16 products of one K block and whole groups of 8 columns run on the
// f32 engine; each batch keeps the bits of the portable half engine that ran
// them before (a row of negative zeros included: its sums stay +0). Deeper
// or ragged ones still take that engine.
TEST(MatMulHalfRoute, ShortFloat16ProductsKeepThePortableEnginesBits) {
  namespace hg = tarnel_ep_cpu::kernels::half_gemm;
  struct Shape {
    std::vector<uint64_t> a, b;
  };
  for (const Shape& s : {Shape{{12, 128, 64}, {12, 64, 128}}, Shape{{2, 1, 7, 128}, {3, 128, 24}},
                         Shape{{5, 16}, {16, 40}}, Shape{{4, 130}, {130, 16}}, Shape{{3, 100}, {100, 20}}}) {
    Tensor a = matmul_test::make(DataType::Float16, s.a, 10);
    const Tensor b = matmul_test::make(DataType::Float16, s.b, 11);
    const size_t K = s.a.back(), N = s.b.back();
    for (size_t k = 0; k < K; ++k) std::memcpy(a.bytes.data() + 2 * k, "\x00\x80", 2);  // -0
    const mm::MatMulGeometry g = mm::matmul_geometry(a.dims, b.dims).value();
    const auto got = mm::try_matmul_half(a.view(), b.view(), g).value();
    ASSERT_TRUE(got.has_value());
    std::vector<float> want(g.output_len);
    const auto* ah = reinterpret_cast<const uint16_t*>(a.bytes.data());
    const auto* bh = reinterpret_cast<const uint16_t*>(b.bytes.data());
    mm::for_each_batch(g, [&](uint64_t t, uint64_t am, uint64_t bm) {
      hg::gemm(DataType::Float16, {ah + am * g.a_matrix_len, g.a_matrix_len}, K, 1,
               {bh + bm * g.b_matrix_len, g.b_matrix_len}, N, 1, std::span(want).subspan(t * g.c_matrix_len, g.c_matrix_len),
               g.m, K, N);
    });
    EXPECT_TRUE(gemm_test::same_bits(got->data(), want.data(), want.size())) << K << "x" << N;
    EXPECT_EQ(std::bit_cast<uint32_t>((*got)[0]), 0u);
  }
}

// The kernel narrows those f32-engine products into a Float16 output tile by
// tile: the bits of narrowing the route's f32 result, over batches (the
// parallel split included), broadcast ones, ragged rows and columns, and one
// matrix. An output over an operand, or of another type, keeps the f32 result.
TEST(MatMulHalfRoute, Float16ProductsNarrowedInPlaceKeepTheRoutesBits) {
  struct Shape {
    std::vector<uint64_t> a, b;
  };
  for (const Shape& s : {Shape{{12, 128, 64}, {12, 64, 128}}, Shape{{2, 1, 7, 128}, {3, 128, 24}},
                         Shape{{5, 16}, {16, 40}}, Shape{{3, 15, 64}, {64, 56}}, Shape{{40, 64}, {64, 1024}}}) {
    Tensor a = matmul_test::make(DataType::Float16, s.a, 12);
    const Tensor b = matmul_test::make(DataType::Float16, s.b, 13);
    const mm::MatMulGeometry g = mm::matmul_geometry(a.dims, b.dims).value();
    const auto wide = mm::try_matmul_half(a.view(), b.view(), g).value();
    ASSERT_TRUE(wide.has_value());
    std::vector<uint64_t> out_dims(g.batch_shape.begin(), g.batch_shape.end());
    out_dims.insert(out_dims.end(), {g.m, g.n});
    Tensor want = matmul_test::output(DataType::Float16, out_dims), got = want;
    ASSERT_TRUE(tarnel_ep_cpu::dtype::write_dense_f32_narrow("MatMul", want.mut(), *wide).has_value());
    const bool in_place = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2);
    ASSERT_EQ(mm::try_matmul_f16_into(a.view(), b.view(), g, got.mut()).value(), in_place) << s.b.back();
    if (in_place) {
      EXPECT_EQ(got.bytes, want.bytes) << s.b.back();
    }
    std::fill(got.bytes.begin(), got.bytes.end(), 0xFF);
    ASSERT_TRUE(run(mm::MatMulKernel{}, a, b, got).has_value());
    EXPECT_EQ(got.bytes, want.bytes) << s.b.back();
  }
  const Tensor a = matmul_test::make(DataType::Float16, {4, 64}, 14), b = matmul_test::make(DataType::Float16, {64, 8}, 15);
  const mm::MatMulGeometry g = mm::matmul_geometry(a.dims, b.dims).value();
  Tensor over = matmul_test::make(DataType::Float16, {4, 8}, 16), f32 = matmul_test::output(DataType::Float32, {4, 8});
  tarnel_ep_api::TensorMut onto_a = over.mut();
  onto_a.data = const_cast<uint8_t*>(a.bytes.data());
  EXPECT_FALSE(mm::try_matmul_f16_into(a.view(), b.view(), g, onto_a).value());
  EXPECT_FALSE(mm::try_matmul_f16_into(a.view(), b.view(), g, f32.mut()).value());
  const Tensor deep_a = matmul_test::make(DataType::Float16, {4, 130}, 17);
  const Tensor deep_b = matmul_test::make(DataType::Float16, {130, 8}, 18);
  EXPECT_FALSE(mm::try_matmul_f16_into(deep_a.view(), deep_b.view(),
                                       mm::matmul_geometry(deep_a.dims, deep_b.dims).value(), over.mut())
                   .value());
}

// A MatMul that has taken its siblings writes their outputs too: on one
// loop over every weight's panels for a single row or rows enough to split
// over the pool, anything else (a few rows, a width without panels, half
// types) one product after another. Either way every output has the bits
// its own kernel gives it alone.
TEST(MatMulKernel, SiblingsGetTheBitsOfTheirOwnKernels) {
  struct SiblingCase {
    DataType type;
    std::vector<uint64_t> a;
    std::vector<uint64_t> widths;
  };
  const SiblingCase cases[] = {
      {DataType::Float32, {1, 1, 300}, {1024, 256, 48}},  // one loop
      {DataType::Float32, {300}, {64, 32}},               // a 1-D row
      {DataType::Float32, {3, 300}, {1024, 256}},         // rows too few to split
      {DataType::Float32, {2, 64, 300}, {1024, 256, 48}}, // rows, A in place
      {DataType::Float32, {96, 1024}, {512, 256}},        // rows, A packed for the wider
      {DataType::Float32, {1, 300}, {64, 40}},            // 40 columns: no panels
      {DataType::Float16, {1, 300}, {64, 32}},
  };
  for (const SiblingCase& c : cases) {
    const std::string what = tarnel_ir::cat(int(c.type), " ", tarnel_ir::list_text(c.a), " by ",
                                            tarnel_ir::list_text(c.widths));
    const Tensor a = matmul_test::make(c.type, c.a, 11);
    std::vector<Tensor> b, got, want;
    std::vector<std::unique_ptr<mm::MatMulKernel>> grouped;
    for (size_t q = 0; q < c.widths.size(); ++q) {
      b.push_back(matmul_test::make(c.type, {c.a.back(), c.widths[q]}, 12 + static_cast<uint32_t>(q)));
      std::vector<uint64_t> out_dims = c.a;
      out_dims.back() = c.widths[q];
      got.push_back(matmul_test::output(c.type, out_dims));
      want.push_back(got.back());
      grouped.push_back(std::make_unique<mm::MatMulKernel>());
      grouped.back()->set_constant_inputs({false, true});
      mm::MatMulKernel alone;
      alone.set_constant_inputs({false, true});
      ASSERT_TRUE(run(alone, a, b[q], want[q]).has_value()) << what;
    }
    for (size_t q = 1; q < grouped.size(); ++q) ASSERT_TRUE(grouped[0]->take_sibling(*grouped[q])) << what;
    std::vector<tarnel_ep_api::TensorView> in = {a.view()};
    std::vector<tarnel_ep_api::TensorMut> out;
    for (size_t q = 0; q < b.size(); ++q) {
      in.push_back(b[q].view());
      out.push_back(got[q].mut());
    }
    for (int round = 0; round < 2; ++round) {
      const auto st = grouped[0]->execute(in, out);
      ASSERT_TRUE(st.has_value()) << what << ": " << st.error();
      for (size_t q = 0; q < b.size(); ++q) EXPECT_EQ(got[q].bytes, want[q].bytes) << what << ", product " << q;
    }
    // The node's own lists alone are no call of a kernel with siblings.
    EXPECT_FALSE(grouped[0]->execute(std::span(in).first(2), std::span(out).first(1)).has_value()) << what;
  }
}

// Only a MatMul whose weight is constant, beside one whose weight is
// constant and whose A is not, is taken, and each kernel once: as a sibling
// or as the taker, never both.
TEST(MatMulKernel, TakesASiblingOnlyOnceAndOnlyWithConstantWeights) {
  auto kernel = [](bool a_constant, bool b_constant) {
    auto k = std::make_unique<mm::MatMulKernel>();
    k->set_constant_inputs({a_constant, b_constant});
    return k;
  };
  auto first = kernel(false, true), second = kernel(false, true), third = kernel(false, true);
  EXPECT_FALSE(kernel(false, false)->take_sibling(*second));  // the taker's weight is fed
  EXPECT_FALSE(kernel(true, true)->take_sibling(*second));    // its row is constant too
  EXPECT_FALSE(first->take_sibling(*kernel(false, false)));   // the sibling's weight is fed
  EXPECT_FALSE(first->take_sibling(*first));
  ASSERT_TRUE(first->take_sibling(*second));
  EXPECT_FALSE(third->take_sibling(*second));  // taken already
  EXPECT_FALSE(second->take_sibling(*third));  // a sibling takes none
  EXPECT_FALSE(third->take_sibling(*first));   // nor is a taker taken
  EXPECT_TRUE(first->take_sibling(*third));
}

TEST(MatMulDrivers, PrepackedIntoAndEligibility) {
  const Tensor a = matmul_test::make(DataType::Float32, {2, 3, 4}, 1);
  const Tensor b = matmul_test::make(DataType::Float32, {4, 5}, 2);
  const mm::MatMulPrepack p;
  std::vector<float> buf(29, 9.0f);
  EXPECT_EQ(mm::matmul_dense_prepacked_into(a.view(), b.view(), p, std::span<float>(buf).first(29)).error().message(),
            "kernel execution failed: FusedMatMulBias direct: output buffer 29 < result length 30");
  buf.assign(31, 9.0f);
  EXPECT_EQ(*mm::matmul_dense_prepacked_into(a.view(), b.view(), p, buf), 30u);
  EXPECT_EQ(buf[30], 9.0f);
  const auto dense = *mm::matmul_dense(a.view(), b.view());
  EXPECT_TRUE(gemm_test::same_bits(buf.data(), dense.data(), 30));
  Tensor out = matmul_test::output(DataType::Float32, {2, 3, 5});
  EXPECT_TRUE(mm::output_is_direct_f32_eligible(a.view(), b.view(), out.mut()));
  Tensor alias = a;
  alias.device.index = 1;  // the same bytes on another device never overlap
  auto m = alias.mut();
  EXPECT_TRUE(mm::output_is_direct_f32_eligible(a.view(), b.view(), m));
  EXPECT_FALSE(mm::output_is_direct_f32_eligible(a.view(), b.view(), const_cast<Tensor&>(a).mut()));
  EXPECT_EQ(mm::matmul_dense_into_with_backend({}, {}, *mm::matmul_geometry(a.dims, b.dims),
                                               tarnel_ep_cpu::CpuBackend::Generic, std::span<float>(buf).first(3))
                .error()
                .message(),
            "kernel execution failed: MatMul: output buffer length 3 does not match result length 30");
}

// A batch of A matrices over one B runs as one taller product; its bits must
// be those of the products batch by batch, for both backends, whatever the
// batch layout (leading 1s in either operand, a 1-D B).
TEST(MatMulDrivers, StackedBatchesGiveThePerBatchBits) {
  struct Case {
    std::vector<uint64_t> a, b;
  } cases[] = {{{3, 7, 40}, {40, 33}}, {{2, 3, 6, 300}, {1, 300, 20}}, {{4, 1, 9}, {9, 5}}, {{3, 1, 300}, {300, 20}}, {{5, 8, 17}, {17}},
               {{2, 6, 64}, {1, 1, 64, 70}}};
  for (const Case& c : cases)
    for (tarnel_ep_cpu::CpuBackend backend : {tarnel_ep_cpu::CpuBackend(tarnel_ep_cpu::CpuBackend::Generic),
                                              tarnel_ep_cpu::CpuBackend::auto_detect()}) {
      SCOPED_TRACE(testing::Message() << tarnel_ir::list_text(c.a) << " x " << tarnel_ir::list_text(c.b));
      const Tensor a = matmul_test::make(DataType::Float32, c.a, 3);
      const Tensor b = matmul_test::make(DataType::Float32, c.b, 4);
      const mm::MatMulGeometry g = *mm::matmul_geometry(a.dims, b.dims);
      const std::span<const float> av(reinterpret_cast<const float*>(a.bytes.data()), a.bytes.size() / 4);
      const std::span<const float> bv(reinterpret_cast<const float*>(b.bytes.data()), b.bytes.size() / 4);
      std::vector<float> got(g.output_len, 7.0f), want(g.output_len, 9.0f);
      ASSERT_TRUE(mm::matmul_dense_into_with_backend(av, bv, g, backend, got));
      for (uint64_t t = 0; t < g.batch_count(); ++t) {
        ASSERT_TRUE(mm::gemm_with_backend(backend, av.subspan(t * g.a_matrix_len, g.a_matrix_len),
                                          bv.first(g.b_matrix_len),
                                          std::span<float>(want).subspan(t * g.c_matrix_len, g.c_matrix_len), g.m,
                                          g.k, g.n));
      }
      EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), got.size()));
    }
}

}  // namespace matmul_kernel_test
