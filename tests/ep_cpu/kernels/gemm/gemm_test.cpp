// The Gemm kernel over its routes (half GEMV, half GEMM, f32 with and
// without cached transposes, the portable backend, double precision), the
// four transpose combinations, alpha, beta and every broadcast form of C,
// against a double reference; then its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ep_cpu/kernels/gemm/gemm.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/kernels/matmul/matmul_test_util.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/text.h"

namespace gemm_kernel_test {

namespace gm = tarnel_ep_cpu::kernels::gemm;
using matmul_test::run;
using matmul_test::Tensor;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

struct Config {
  float alpha = 1.0f, beta = 1.0f;
  bool ta = false, tb = false;
};

std::unique_ptr<tarnel_ep_api::Kernel> gemm_kernel(const Config& c, bool const_a = false, bool const_b = false) {
  const auto node = tarnel_test::node_with("Gemm", {{"alpha", Attribute::Float(c.alpha)},
                                                    {"beta", Attribute::Float(c.beta)},
                                                    {"transA", Attribute::Int(c.ta)},
                                                    {"transB", Attribute::Int(c.tb)}});
  auto k = gm::GemmFactory().create(node, {});
  EXPECT_TRUE(k);
  (*k)->set_constant_inputs({const_a, const_b});
  return std::move(*k);
}

// alpha * A' x B' + beta * C in double, C broadcast from the right.
std::vector<double> reference(const Config& c, const Tensor& a, const Tensor& b, const Tensor* cc, size_t M, size_t K,
                              size_t N, std::vector<double>& mag) {
  std::vector<double> y(M * N), prod;
  gemm_test::reference(
      M, K, N, [&](size_t i, size_t k) { return c.ta ? a.at(k * M + i) : a.at(i * K + k); },
      [&](size_t k, size_t j) { return c.tb ? b.at(j * K + k) : b.at(k * N + j); }, prod, mag);
  for (size_t i = 0; i < M; ++i)
    for (size_t j = 0; j < N; ++j) {
      double v = c.alpha * prod[i * N + j];
      mag[i * N + j] *= std::fabs(c.alpha);
      if (cc) {
        const auto& d = cc->dims;
        const size_t r = d.size() == 2 && d[0] != 1 ? i : 0;
        const size_t col = !d.empty() && d.back() != 1 ? j : 0;
        const size_t w = d.empty() ? 1 : d.back();
        const double cv = c.beta * cc->at(r * w + col);
        v += cv;
        mag[i * N + j] += std::fabs(cv);
      }
      y[i * N + j] = v;
    }
  return y;
}

struct Case {
  size_t M, K, N;
  Config cfg;
  std::vector<uint64_t> c;  // empty: no C; {0} marks a rank-0 C
  bool const_b = false;
};

const Case kCases[] = {
    {1, 64, 40, {}, {}},                                  // single row: the half GEMV
    {1, 64, 40, {1.0f, 1.0f, false, true}, {40}, true},   // single row, B stored [N, K]
    {1, 48, 24, {0.5f, 1.0f, true, false}, {1, 24}},      // single row, transposed A: no GEMV
    {7, 33, 19, {1.0f, 0.25f, false, false}, {7, 19}},
    {7, 33, 19, {2.0f, 1.0f, true, true}, {7, 1}},
    {13, 70, 37, {1.0f, -1.0f, false, true}, {1}, true},  // cached transpose of a constant B
    {13, 70, 37, {1.0f, 1.0f, false, true}, {0}},         // fed B^T: multiplied as stored
    {1, 300, 48, {1.0f, 1.0f, false, true}, {48}, true},  // constant B in panels: single row, transposed
    {9, 300, 64, {1.0f, 0.5f, false, false}, {64}, true}, // constant B in panels: several rows
    {20, 300, 30, {-1.5f, 2.0f, true, false}, {30}},
    {4, 0, 5, {1.0f, 3.0f, false, false}, {5}},           // K = 0: beta * C alone
    {0, 4, 5, {}, {}},
    // Enough values that alpha and C are applied over several row ranges
    {96, 8, 768, {1.0f, 1.0f, false, false}, {768}, true},
    {96, 8, 768, {-0.5f, 2.0f, false, true}, {96, 1}},
    {96, 8, 768, {3.0f, 1.0f, false, false}, {}},
};

TEST(GemmKernel, RoutesTransposesAndBroadcastCMatchDouble) {
  for (const char* backend : {"", "generic"}) {
    if (*backend) setenv("VORQ_CPU_GEMM_BACKEND", backend, 1);
    for (DataType t : {DataType::Float32, DataType::Float16, DataType::BFloat16, DataType::Float64})
      for (const Case& c : kCases) {
        const std::vector<uint64_t> ad = c.cfg.ta ? std::vector<uint64_t>{c.K, c.M} : std::vector<uint64_t>{c.M, c.K};
        const std::vector<uint64_t> bd = c.cfg.tb ? std::vector<uint64_t>{c.N, c.K} : std::vector<uint64_t>{c.K, c.N};
        const Tensor a = matmul_test::make(t, ad, 3);
        const Tensor b = matmul_test::make(t, bd, 4);
        std::vector<uint64_t> cd = c.c;
        if (cd.size() == 1 && cd[0] == 0) cd.clear();
        const Tensor cc = matmul_test::make(t, cd, 5);
        Tensor out = matmul_test::output(t, {c.M, c.N});
        const auto k = gemm_kernel(c.cfg, false, c.const_b);
        std::vector<const Tensor*> in = {&a, &b};
        if (!c.c.empty()) in.push_back(&cc);
        const std::string what = tarnel_ir::cat(backend, " ", int(t), " ", c.M, "x", c.K, "x", c.N, " ta ", c.cfg.ta,
                                                " tb ", c.cfg.tb);
        for (int call = 0; call < 2; ++call) {  // the second call reads the kernel's prepared copies
          ASSERT_EQ(run(*k, in, out), "ok") << what;
          std::vector<double> mag;
          const auto want = reference(c.cfg, a, b, c.c.empty() ? nullptr : &cc, c.M, c.K, c.N, mag);
          std::vector<float> got(out.numel());
          for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<float>(out.at(i));
          // Float64 multiplies in double: far inside the f32 bound.
          gemm_test::expect_close(got.data(), want, mag, t == DataType::Float64 ? 0 : c.K, what,
                                  matmul_test::output_rel(t));
        }
      }
    unsetenv("VORQ_CPU_GEMM_BACKEND");
  }
}

// A constant half weight large enough for the prefill engine is widened into
// panels once, stored or transposed; every call gives the bits of the same
// weight fed, which is widened on each call.
TEST(GemmKernel, ConstantHalfWeightGetsTheBitsOfAFedOne) {
  const size_t M = 9, K = 512, N = 2048;
  for (DataType t : {DataType::Float16, DataType::BFloat16})
    for (bool tb : {false, true}) {
      const Config cfg{1.0f, 1.0f, false, tb};
      const Tensor a = matmul_test::make(t, {M, K}, 31);
      const Tensor b = matmul_test::make(t, tb ? std::vector<uint64_t>{N, K} : std::vector<uint64_t>{K, N}, 32);
      Tensor fed = matmul_test::output(t, {M, N}), constant = fed;
      ASSERT_EQ(run(*gemm_kernel(cfg, false, false), {&a, &b}, fed), "ok");
      const auto k = gemm_kernel(cfg, false, true);
      for (int call = 0; call < 2; ++call) {  // the second reads the kernel's panels
        ASSERT_EQ(run(*k, {&a, &b}, constant), "ok");
        EXPECT_EQ(constant.bytes, fed.bytes) << int(t) << " tb " << tb << " call " << call;
      }
    }
}

TEST(GemmKernel, Float64KeepsDoublePrecision) {
  // 1 + 2^-40 does not survive a round trip through f32.
  const double tiny = std::ldexp(1.0, -40);
  std::vector<double> av = {1.0 + tiny, 1.0}, bv = {1.0, tiny}, cv = {tiny};
  Tensor a = matmul_test::output(DataType::Float64, {1, 2}), b = matmul_test::output(DataType::Float64, {2, 1}),
         c = matmul_test::output(DataType::Float64, {1});
  std::memcpy(a.bytes.data(), av.data(), 16);
  std::memcpy(b.bytes.data(), bv.data(), 16);
  std::memcpy(c.bytes.data(), cv.data(), 8);
  Tensor out = matmul_test::output(DataType::Float64, {1, 1});
  ASSERT_EQ(run(*gemm_kernel({}), {&a, &b, &c}, out), "ok");
  EXPECT_EQ(out.at(0), 1.0 + 3 * tiny);
}

TEST(GemmKernel, BetaZeroNeverReadsCAndNanAlphaPoisonsAll) {
  const Tensor a = matmul_test::make(DataType::Float32, {3, 4}, 1);
  const Tensor b = matmul_test::make(DataType::Float32, {4, 5}, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tensor bad_c = matmul_test::make(DataType::Float32, {5, 3}, 3);  // does not broadcast to [3, 5]
  std::memcpy(bad_c.bytes.data(), &nan, 4);
  Tensor with_c = matmul_test::output(DataType::Float32, {3, 5}), without = with_c;
  ASSERT_EQ(run(*gemm_kernel({1.0f, 0.0f}), {&a, &b, &bad_c}, with_c), "ok");
  ASSERT_EQ(run(*gemm_kernel({}), {&a, &b}, without), "ok");
  EXPECT_EQ(with_c.bytes, without.bytes);
  EXPECT_EQ(run(*gemm_kernel({1.0f, -0.0f}), {&a, &b, &bad_c}, with_c), "ok") << "-0 counts as zero";
  EXPECT_NE(run(*gemm_kernel({1.0f, nan}), {&a, &b, &bad_c}, with_c), "ok") << "a NaN beta reads C";

  Tensor poisoned = matmul_test::output(DataType::Float32, {3, 5});
  ASSERT_EQ(run(*gemm_kernel({nan, 1.0f}), {&a, &b}, poisoned), "ok");
  for (size_t i = 0; i < poisoned.numel(); ++i) EXPECT_TRUE(std::isnan(poisoned.at(i)));
}

// A strided, a Float16 and an in-place (C aliasing the output) output all
// receive what the direct write gives.
TEST(GemmKernel, OutputsThatCannotTakeTheProductDirectlyGetTheSameValues) {
  const Tensor a = matmul_test::make(DataType::Float32, {6, 9}, 1);
  const Tensor b = matmul_test::make(DataType::Float32, {9, 6}, 2);
  Tensor c = matmul_test::make(DataType::Float32, {6, 6}, 3);
  const auto k = gemm_kernel({0.5f, 2.0f});
  Tensor direct = matmul_test::output(DataType::Float32, {6, 6});
  ASSERT_EQ(run(*k, {&a, &b, &c}, direct), "ok");
  Tensor strided = matmul_test::make(DataType::Float32, {6, 6}, 9, /*transposed=*/true);
  ASSERT_EQ(run(*k, {&a, &b, &c}, strided), "ok");
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(strided.at(i), direct.at(i)) << i;
  // C and the output share storage: C must be read before it is overwritten.
  tarnel_ep_api::TensorView views[] = {a.view(), b.view(), c.view()};
  const tarnel_ep_api::TensorMut o[] = {c.mut()};
  ASSERT_TRUE(k->execute(views, o));
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(c.at(i), direct.at(i)) << i;
}

// A C that does not broadcast or whose type Gemm does not read fails the
// call before anything is written: the output keeps its bytes on the direct
// f32 route, the double route and the buffered one.
TEST(GemmKernel, AFailedCallLeavesTheOutputUntouched) {
  const Tensor c_t = matmul_test::make(DataType::Float32, {5, 3}, 3);
  const Tensor c_i32 = [] {
    Tensor t = matmul_test::output(DataType::Float32, {3, 5});
    t.dtype = DataType::Int32;
    return t;
  }();
  for (DataType t : {DataType::Float32, DataType::Float64, DataType::Float16}) {
    SCOPED_TRACE(tarnel_ir::dtype_name(t));
    const Tensor a = matmul_test::make(t, {3, 4}, 1);
    const Tensor b = matmul_test::make(t, {4, 5}, 2);
    for (const Tensor* c : {&c_t, &c_i32}) {
      Tensor out = matmul_test::output(t, {3, 5});
      const std::vector<uint8_t> before = out.bytes;
      EXPECT_NE(run(*gemm_kernel({}), {&a, &b, c}, out), "ok");
      EXPECT_EQ(out.bytes, before);
    }
  }
}

TEST(GemmKernel, Refusals) {
  const Tensor a = matmul_test::make(DataType::Float32, {3, 4}, 1);
  const Tensor b = matmul_test::make(DataType::Float32, {4, 5}, 2);
  const Tensor b3 = matmul_test::make(DataType::Float32, {1, 4, 5}, 2);
  const Tensor c_t = matmul_test::make(DataType::Float32, {5, 3}, 3);
  const Tensor i32 = [] {
    Tensor t = matmul_test::output(DataType::Float32, {3, 4});
    t.dtype = DataType::Int32;
    return t;
  }();
  Tensor out = matmul_test::output(DataType::Float32, {3, 5});
  Tensor out_long = matmul_test::output(DataType::Float32, {3, 6});
  const auto k = gemm_kernel({});
  const auto kt = gemm_kernel({1.0f, 1.0f, true, false});
  const std::string e = "kernel execution failed: ";
  EXPECT_EQ(run(*k, {&a}, out), e + "Gemm: expected 2..=3 inputs, got 1");
  EXPECT_EQ(run(*k, {&a, &b3}, out), e + "Gemm: A and B must be 2-D, got [3, 4] and [1, 4, 5]");
  EXPECT_EQ(run(*kt, {&a, &b}, out), e + "Gemm: inner dims disagree (3 vs 4)");
  EXPECT_EQ(run(*k, {&a, &b}, out_long), e + "Gemm: output element count 18 does not match produced 15");
  EXPECT_EQ(run(*k, {&a, &b, &c_t}, out), "broadcast incompatible: [5, 3] vs [3, 5]");
  EXPECT_NE(run(*k, {&i32, &b}, out).find("MatMul: unsupported element type Int32"), std::string::npos);
  tarnel_ep_api::TensorView v[] = {a.view(), b.view()};
  EXPECT_EQ(k->execute(v, {}).error().message(), e + "Gemm: expected at least 1 output(s), got 0");
}

// A Gemm that has taken its siblings writes their outputs too: on one loop
// over every weight's panels for a single row or rows enough to split over
// the pool, anything else (a few rows, a width without panels, half types)
// one product after another. Either way every output has the bits its own
// kernel gives it alone, whatever its B layout, C, alpha and beta.
TEST(GemmKernel, SiblingsGetTheBitsOfTheirOwnKernels) {
  struct Product {
    size_t N;
    Config cfg;
    std::vector<uint64_t> c;  // empty: no C slot; {0}: an absent C in the slot
  };
  struct SiblingCase {
    const char* what;
    DataType type;
    size_t M, K;
    bool ta;
    std::vector<Product> products;
  };
  const SiblingCase cases[] = {
      {"one row, one loop", DataType::Float32, 1, 300, false,
       {{1024, {}, {1024}}, {256, {1.0f, 0.5f, false, true}, {256}}, {48, {}, {}}}},
      {"rows split over the pool", DataType::Float32, 128, 768, false,
       {{768, {}, {768}}, {768, {1.0f, 1.0f, false, true}, {1, 768}}, {512, {2.0f, 1.0f}, {128, 512}},
        {256, {1.0f, -2.0f}, {1}}, {256, {}, {0}}}},
      {"transposed A, A packed", DataType::Float32, 96, 1024, true,
       {{512, {1.0f, 1.0f, true, false}, {512}}, {256, {1.0f, 1.0f, true, true}, {256}}}},
      {"rows too few to split", DataType::Float32, 3, 300, false, {{1024, {}, {1024}}, {256, {}, {256}}}},
      {"40 columns: no panels", DataType::Float32, 64, 300, false, {{64, {}, {64}}, {40, {}, {40}}}},
      {"half types", DataType::Float16, 64, 300, false, {{64, {}, {64}}, {32, {}, {32}}}},
  };
  for (const SiblingCase& c : cases) {
    const Tensor a = matmul_test::make(c.type, c.ta ? std::vector<uint64_t>{c.K, c.M} : std::vector<uint64_t>{c.M, c.K}, 21);
    const Tensor absent;  // never read: the slot's view has no data
    std::vector<Tensor> b, cc, got, want;
    b.reserve(c.products.size());
    cc.reserve(c.products.size());
    std::vector<std::unique_ptr<gm::GemmKernel>> grouped;
    std::vector<tarnel_ep_api::TensorView> in = {a.view()};
    for (size_t q = 0; q < c.products.size(); ++q) {
      const Product& p = c.products[q];
      const uint32_t seed = 22 + 2 * static_cast<uint32_t>(q);
      b.push_back(matmul_test::make(c.type, p.cfg.tb ? std::vector<uint64_t>{p.N, c.K} : std::vector<uint64_t>{c.K, p.N},
                                    seed));
      const bool c_absent = p.c == std::vector<uint64_t>{0};
      cc.push_back(c_absent ? absent : matmul_test::make(c.type, p.c, seed + 1));
      got.push_back(matmul_test::output(c.type, {c.M, p.N}));
      want.push_back(got.back());
      auto kernel = [&] {
        auto k = std::make_unique<gm::GemmKernel>(p.cfg.alpha, p.cfg.beta, c.ta, p.cfg.tb, p.c.empty() ? 2 : 3);
        k->set_constant_inputs({false, true, true});
        return k;
      };
      std::vector<const Tensor*> own = {&a, &b.back()};
      if (!p.c.empty() && !c_absent) own.push_back(&cc.back());
      ASSERT_EQ(run(*kernel(), own, want.back()), "ok") << c.what;
      grouped.push_back(kernel());
      in.push_back(b.back().view());
      if (!p.c.empty()) in.push_back(c_absent ? tarnel_ep_api::TensorView{} : cc.back().view());
    }
    for (size_t q = 1; q < grouped.size(); ++q) ASSERT_TRUE(grouped[0]->take_sibling(*grouped[q])) << c.what;
    std::vector<tarnel_ep_api::TensorMut> out;
    for (Tensor& t : got) out.push_back(t.mut());
    for (int round = 0; round < 2; ++round) {  // the second reads the kernels' prepared copies
      const auto st = grouped[0]->execute(in, out);
      ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error();
      for (size_t q = 0; q < got.size(); ++q) EXPECT_EQ(got[q].bytes, want[q].bytes) << c.what << ", product " << q;
    }
    // The node's own lists alone are no call of a kernel with siblings.
    EXPECT_FALSE(grouped[0]->execute(std::span(in).first(2), std::span(out).first(1)).has_value()) << c.what;
  }
}

// Only a Gemm whose weight is constant, beside one whose weight is constant,
// whose A is not and which reads A the same way, is taken, and each kernel
// once: as a sibling or as the taker, never both.
TEST(GemmKernel, TakesASiblingOnlyOnceAndOnlyWithConstantWeights) {
  auto kernel = [](bool a_constant, bool b_constant, bool ta = false) {
    auto k = std::make_unique<gm::GemmKernel>(1.0f, 1.0f, ta, false, 3);
    k->set_constant_inputs({a_constant, b_constant, true});
    return k;
  };
  auto first = kernel(false, true), second = kernel(false, true), third = kernel(false, true);
  EXPECT_FALSE(kernel(false, false)->take_sibling(*second));  // the taker's weight is fed
  EXPECT_FALSE(kernel(true, true)->take_sibling(*second));    // its A is constant too
  EXPECT_FALSE(first->take_sibling(*kernel(false, false)));   // the sibling's weight is fed
  EXPECT_FALSE(first->take_sibling(*kernel(false, true, true)));  // it reads A transposed
  EXPECT_FALSE(first->take_sibling(*first));
  tarnel_ep_cpu::kernels::matmul::MatMulKernel matmul;
  matmul.set_constant_inputs({false, true});
  EXPECT_FALSE(first->take_sibling(matmul));
  ASSERT_TRUE(first->take_sibling(*second));
  EXPECT_FALSE(third->take_sibling(*second));  // taken already
  EXPECT_FALSE(second->take_sibling(*third));  // a sibling takes none
  EXPECT_FALSE(third->take_sibling(*first));   // nor is a taker taken
  EXPECT_TRUE(first->take_sibling(*third));
}

}  // namespace gemm_kernel_test
