// The unary math kernel: every operator against a double reference over a
// sweep with the special values, on every route (direct Float32, half blocks,
// staged, in place, strided) and in double precision for Float64; Neg on the
// integer types; the edge values the operators define; one refusal table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/activation/unary_math.h"
#include "ep_cpu/kernels/op_test_util.h"

namespace tarnel_ep_cpu::kernels::unary_math {
namespace {

using namespace tarnel_test;

struct OpCase {
  UnaryMathOp op;
  double lo, hi;  // the sweep's domain
  double rel;     // allowed error of the f32 result (vector bodies and libm f32 functions)
};

const OpCase kOps[] = {
    {UnaryMathOp::Abs, -50, 50, 0},         {UnaryMathOp::Neg, -50, 50, 0},
    {UnaryMathOp::Reciprocal, -50, 50, 1e-7}, {UnaryMathOp::Exp, -80, 80, 4e-7},
    {UnaryMathOp::Log, 1e-30, 1e4, 4e-7},   {UnaryMathOp::Sign, -5, 5, 0},
    {UnaryMathOp::Floor, -50, 50, 0},       {UnaryMathOp::Ceil, -50, 50, 0},
    {UnaryMathOp::Round, -50, 50, 0},       {UnaryMathOp::Sin, -10, 10, 3e-7},
    {UnaryMathOp::Cos, -10, 10, 3e-7},      {UnaryMathOp::Sigmoid, -30, 30, 4e-7},
    {UnaryMathOp::Softplus, -30, 30, 4e-7}, {UnaryMathOp::Softsign, -30, 30, 3e-7},
    {UnaryMathOp::Acos, -1, 1, 3e-7},       {UnaryMathOp::Acosh, 1, 50, 3e-7},
    {UnaryMathOp::Asin, -1, 1, 3e-7},       {UnaryMathOp::Asinh, -50, 50, 3e-7},
    {UnaryMathOp::Atan, -50, 50, 3e-7},     {UnaryMathOp::Atanh, -0.99, 0.99, 2e-6},
    {UnaryMathOp::Cosh, -20, 20, 3e-7},     {UnaryMathOp::Sinh, -20, 20, 3e-7},
    {UnaryMathOp::Tan, -1.5, 1.5, 3e-7},
};

// An f32 sweep long enough for the vector bodies and their masked tails,
// values rounded to f32 first so that the reference sees the same input.
std::vector<float> sweep(const OpCase& c) {
  std::vector<float> x = uniform_f32(203, static_cast<float>(c.lo), static_cast<float>(c.hi), 7);
  if (c.op == UnaryMathOp::Round) {
    for (float v : {0.5f, 1.5f, 2.5f, -2.5f, -0.5f}) x.push_back(v);
  }
  return x;
}

// Every route of the f32 path gives values within the op's error of the
// double reference; all routes agree with each other bit for bit.
TEST(UnaryMath, RoutesAgainstDoubleReference) {
  for (const OpCase& c : kOps) {
    const UnaryMathKernel k(c.op);
    SCOPED_TRACE(op_name(c.op));
    const std::vector<float> x = sweep(c);
    const std::vector<uint64_t> dims = {x.size()};
    auto in = tensor<float>(dims, x);
    auto direct = zeros<float>(dims);
    ASSERT_EQ(outcome(k, {in->in()}, {direct->out()}), "ok");
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = apply_f64(c.op, x[i]);
      const double got = direct->get<float>(i);
      // Sigmoid's vector body goes through the logistic core, whose error is
      // absolute (about one ulp of 0.5); Sin and Tan lose relative accuracy
      // near their zeros.
      const bool absolute = c.op == UnaryMathOp::Sigmoid || c.op == UnaryMathOp::Sin || c.op == UnaryMathOp::Tan;
      const double tol = c.rel * std::fabs(want) + (absolute ? 1.2e-7 : 1e-37);
      EXPECT_TRUE(near(got, want, 0, tol)) << x[i] << ": " << got << " vs " << want;
    }
    auto strided_in = tensor<float>(dims, x, true);
    auto strided_out = zeros<float>(dims, true);
    ASSERT_EQ(outcome(k, {strided_in->in()}, {strided_out->out()}), "ok");
    auto in_place = tensor<float>(dims, x);
    ASSERT_EQ(outcome(k, {in_place->in()}, {in_place->out()}), "ok");
    auto half = zeros<f16>(dims);
    ASSERT_EQ(outcome(k, {in->in()}, {half->out()}), "ok");
    for (size_t i = 0; i < x.size(); ++i) {
      const float d = direct->get<float>(i);
      EXPECT_EQ(std::bit_cast<uint32_t>(strided_out->get<float>(i)), std::bit_cast<uint32_t>(d)) << i;
      EXPECT_EQ(std::bit_cast<uint32_t>(in_place->get<float>(i)), std::bit_cast<uint32_t>(d)) << i;
      EXPECT_EQ(half->get<f16>(i).bits, f16::from_f32(d).bits) << i;
    }
  }
}

// Float64 is computed in double precision: inputs far below f32 resolution
// keep their effect.
TEST(UnaryMath, Float64InDoublePrecision) {
  for (const OpCase& c : kOps) {
    SCOPED_TRACE(op_name(c.op));
    const std::vector<double> x = {c.lo + 1e-12, (c.lo + c.hi) / 2 + 1e-13, c.hi - 1e-12, 1e-50};
    auto in = tensor<double>({x.size()}, x);
    auto out = zeros<double>({x.size()});
    ASSERT_EQ(outcome(UnaryMathKernel(c.op), {in->in()}, {out->out()}), "ok");
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(out->get<double>(i)), std::bit_cast<uint64_t>(apply_f64(c.op, x[i])));
    }
  }
  auto tiny = tensor<double>({1}, {1e-50});
  auto out = zeros<double>({1});
  ASSERT_EQ(outcome(UnaryMathKernel(UnaryMathOp::Exp), {tiny->in()}, {out->out()}), "ok");
  EXPECT_EQ(out->get<double>(0), std::exp(1e-50));
  ASSERT_EQ(outcome(UnaryMathKernel(UnaryMathOp::Abs), {tiny->in()}, {out->out()}), "ok");
  EXPECT_EQ(out->get<double>(0), 1e-50);
}

TEST(UnaryMath, EdgeValues) {
  struct Case {
    UnaryMathOp op;
    std::vector<double> x, want;  // NaN: any NaN
  };
  const std::vector<Case> cases = {
      {UnaryMathOp::Sign, {kNaN, -0.0, 0.0, -3, 2}, {kNaN, 0, 0, -1, 1}},
      {UnaryMathOp::Round, {0.5, 1.5, 2.5, -2.5, -0.5}, {0, 2, 2, -2, -0.0}},
      {UnaryMathOp::Reciprocal, {0.0, -0.0}, {kInf, -kInf}},
      {UnaryMathOp::Softplus, {-kInf, kInf, kNaN, 100}, {0, kInf, kNaN, 100}},
      {UnaryMathOp::Atanh, {1, -1, 2}, {kInf, -kInf, kNaN}},
      {UnaryMathOp::Log, {0, -1}, {-kInf, kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(op_name(c.op));
    for (DataType dt : {DataType::Float32, DataType::Float64}) {
      std::unique_ptr<AnyTensor> in, out;
      if (dt == DataType::Float32) {
        in = tensor_of<float>({c.x.size()}, c.x);
        out = zeros<float>({c.x.size()});
      } else {
        in = tensor<double>({c.x.size()}, c.x);
        out = zeros<double>({c.x.size()});
      }
      ASSERT_EQ(outcome(UnaryMathKernel(c.op), {in->in()}, {out->out()}), "ok");
      for (size_t i = 0; i < c.x.size(); ++i) {
        const double got = dt == DataType::Float32 ? out->get<float>(i) : out->get<double>(i);
        if (std::isnan(c.want[i])) {
          EXPECT_TRUE(std::isnan(got)) << i;
        } else {
          EXPECT_EQ(got, c.want[i]) << i;
          EXPECT_EQ(std::signbit(got), std::signbit(c.want[i])) << i;
        }
      }
    }
  }
}

// Half outputs of up to 8,223 elements are one block; the blocks' seams must
// not show in the values.
TEST(UnaryMath, HalfBlocksAcrossTheirSeams) {
  for (size_t n : {8223, 8224, 16415}) {
    const std::vector<float> x = uniform_f32(n, -4, 4, static_cast<uint32_t>(n));
    auto in = tensor<float>({n}, x);
    auto f = zeros<float>({n});
    auto h = zeros<bf16>({n});
    const UnaryMathKernel k(UnaryMathOp::Sigmoid);
    ASSERT_EQ(outcome(k, {in->in()}, {f->out()}), "ok");
    ASSERT_EQ(outcome(k, {in->in()}, {h->out()}), "ok");
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(h->get<bf16>(i).bits, bf16::from_f32(f->get<float>(i)).bits) << i;
  }
}

// Float16 in and out, widened block by block (split over threads when large):
// dense, strided and in place all equal the f32 result of the widened input.
TEST(UnaryMath, Float16InAndOutEqualTheWidenedRoute) {
  for (size_t n : {8224, 100'000}) {
    std::vector<double> x = uniform(n, -6, 6, static_cast<uint32_t>(n));
    for (double& v : x) v = f16::from_f32(static_cast<float>(v)).to_f32();
    for (UnaryMathOp op : {UnaryMathOp::Sigmoid, UnaryMathOp::Softplus}) {
      const UnaryMathKernel k(op);
      auto wide = tensor_of<float>({n}, x);
      auto want = zeros<float>({n});
      ASSERT_EQ(outcome(k, {wide->in()}, {want->out()}), "ok");
      for (bool strided : {false, true}) {
        auto in = tensor_of<f16>({n}, x, strided);
        auto out = zeros<f16>({n}, strided);
        ASSERT_EQ(outcome(k, {in->in()}, {out->out()}), "ok");
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(out->get<f16>(i).bits, f16::from_f32(want->get<float>(i)).bits) << i;
      }
      auto same = tensor_of<f16>({n}, x);
      ASSERT_EQ(outcome(k, {same->in()}, {same->out()}), "ok");
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(same->get<f16>(i).bits, f16::from_f32(want->get<float>(i)).bits) << i;
    }
  }
}

TEST(UnaryMath, NegOfIntegersWraps) {
  auto i32 = tensor<int32_t>({3}, {std::numeric_limits<int32_t>::min(), -5, 7});
  auto o32 = zeros<int32_t>({3});
  ASSERT_EQ(outcome(UnaryMathKernel(UnaryMathOp::Neg), {i32->in()}, {o32->out()}), "ok");
  EXPECT_EQ(o32->values<int32_t>(), (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 5, -7}));
  auto i64 = tensor<int64_t>({2}, {std::numeric_limits<int64_t>::min(), 1});
  auto o64 = zeros<int64_t>({2});
  ASSERT_EQ(outcome(UnaryMathKernel(UnaryMathOp::Neg), {i64->in()}, {o64->out()}), "ok");
  EXPECT_EQ(o64->values<int64_t>(), (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -1}));
}

TEST(UnaryMath, Refusals) {
  auto x = tensor<float>({2, 3}, std::vector<float>(6, 1.0f));
  auto ints = tensor<int32_t>({2, 3}, std::vector<int32_t>(6, 1));
  auto empty = zeros<float>({0});
  auto empty_i8 = zeros<int8_t>({0});
  auto y = zeros<float>({2, 3});
  auto y_flat = zeros<float>({6});
  auto y_short = zeros<float>({5});
  auto y_short16 = zeros<f16>({5});
  auto y_i32 = zeros<int32_t>({2, 3});
  auto y_i64 = zeros<int64_t>({2, 3});
  const UnaryMathKernel abs(UnaryMathOp::Abs), neg(UnaryMathOp::Neg);
  struct Case {
    const UnaryMathKernel* k;
    std::vector<TensorView> in;
    std::vector<TensorMut> out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&abs, {x->in(), x->in()}, {y->out()}, "Abs: expected 1..=1 inputs, got 2"},
      {&abs, {x->in()}, {}, "Abs: expected at least 1 output(s), got 0"},
      {&abs, {ints->in()}, {y->out()}, "Abs: unsupported element type Int32"},
      {&abs, {x->in()}, {y_i32->out()}, "Abs: unsupported element type Int32"},
      {&abs, {x->in()}, {y_short->out()}, "Abs: output element count 5 does not match produced 6"},
      {&abs, {x->in()}, {y_short16->out()}, "output element count 5 does not match produced 6"},
      {&abs, {x->in()}, {y_flat->out()}, "ok"},
      {&abs, {empty->in()}, {empty->out()}, "ok"},
      {&abs, {empty->in()}, {empty_i8->out()}, "Abs: unsupported element type Int8"},
      {&neg, {ints->in()}, {y_i64->out()}, "expected Int32 output, got Int64"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(*c.k, c.in, c.out);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got << "\n  wanted: " << c.want;
    }
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::unary_math
