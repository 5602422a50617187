// Sqrt, Erf and Tanh: every route (direct Float32, half blocks, the buffered
// route for in-place, strided and other outputs, the Float64 route) gives the
// activation library's values for its element type; errors and queries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "elementwise_test_util.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::UnaryKernel;
using tarnel_ep_cpu::kernels::elementwise::UnaryOp;
namespace act = tarnel_ep_cpu::kernels::simd_activations;

// The library's values for dense f32 input, computed serially in one slice.
std::vector<float> library(UnaryOp op, const std::vector<float>& x) {
  // Sized before the call because the slice functions fill a buffer of the input's length; they do
  // not grow it.
  std::vector<float> y(x.size());
  act::serial_scope([&] {
    switch (op) {
      case UnaryOp::Sqrt: act::sqrt_f32_slice(x, y); break;
      case UnaryOp::Erf: act::erf_f32_slice(x, y); break;
      case UnaryOp::Tanh: act::tanh_f32_slice(x, y); break;
    }
  });
  return y;
}

// Builds the Float32 inputs that the tests share. Tests on narrower types round these values
// first, so the values a kernel really sees may differ from them.
std::vector<float> inputs_for(UnaryOp op, size_t n) {
  std::vector<float> x = sample_values<float>(n, 17);
  if (op == UnaryOp::Sqrt) {
    // Negative inputs would give NaN for Sqrt and tell little about its accuracy, so only
    // magnitudes are used.
    for (float& v : x) v = std::fabs(v) * 100.0f;
  }
  // Writes indices 0 to 2, so the guard keeps the empty case in bounds. It must come after the
  // fabs loop, which would clear the sign of -0.0f.
  if (n > 3) {
    x[0] = std::numeric_limits<float>::quiet_NaN();
    x[1] = -0.0f;
    x[2] = std::numeric_limits<float>::infinity();
  }
  return x;
}

template <class T>
std::vector<T> narrow_all(const std::vector<float>& v) {
  std::vector<T> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = narrow<T>(v[i]);
  return out;
}

// One tensor length and pair of layouts to send through the kernel. With in_place set, the input's
// own storage is the output and out_layout has no effect on the result.
struct RouteCase {
  const char* name;
  size_t n;
  Layout in_layout, out_layout;
  bool in_place;
};

// Input and output of type T; the expected values are the library's on the
// widened input, rounded once to T.
template <class T>
void check_routes(UnaryOp op) {
  for (const RouteCase& c : std::vector<RouteCase>{{"short", 7, Layout::Dense, Layout::Dense, false},
                                                   {"blocks", 20'000, Layout::Dense, Layout::Dense, false},
                                                   {"one-block", 8'200, Layout::Dense, Layout::Dense, false},
                                                   {"strided-out", 20'000, Layout::Dense, Layout::EveryOther, false},
                                                   {"strided-in", 1'000, Layout::EveryOther, Layout::Dense, false},
                                                   {"in-place", 5'000, Layout::Dense, Layout::Dense, true},
                                                   {"long-in-place", 70'001, Layout::Dense, Layout::Dense, true},
                                                   {"empty", 0, Layout::Dense, Layout::Dense, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<float> xf = inputs_for(op, c.n);
    const std::vector<T> x = narrow_all<T>(xf);
    std::vector<float> widened(x.size());
    // The expectation starts from the narrowed input, not from xf, because narrowing already loses
    // bits: 0.1f stored as f16 widens back to 0.0999755859375, and that is what the kernel reads.
    for (size_t i = 0; i < x.size(); ++i) widened[i] = static_cast<float>(widen(x[i]));
    // Computed before the kernel runs, from vectors of its own, so the in-place cases cannot
    // overwrite their own expectation.
    const std::vector<T> want = narrow_all<T>(library(op, widened));
    auto in = make_tensor<T>({c.n}, x, c.in_layout);
    auto out = make_tensor<T>({c.n}, std::vector<T>(c.n), c.out_layout);
    const TensorView inputs[1] = {in->spec.in()};
    // For an in-place case the mutable view covers the same tensor as the input view, and `out` is
    // never handed to the kernel.
    const TensorMut outputs[1] = {c.in_place ? in->spec.out() : out->spec.out()};
    auto r = UnaryKernel(op, std::nullopt).execute(inputs, outputs);
    // A failed ASSERT returns from this helper only; the calling test still goes on to the next
    // element type.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::vector<T> got = c.in_place ? in->logical() : out->logical();
    // Not a plain ==, since index 0 holds a NaN in each case longer than 3 and a NaN never equals
    // itself.
    for (size_t i = 0; i < c.n; ++i) ASSERT_TRUE(same_value(got[i], want[i])) << i << " of " << show(x[i]);
  }
}

TEST(Unary, RoutesGiveTheLibraryValues) {
  for (UnaryOp op : {UnaryOp::Sqrt, UnaryOp::Erf, UnaryOp::Tanh}) {
    SCOPED_TRACE(tarnel_ep_cpu::kernels::elementwise::unary_op_name(op));
    check_routes<float>(op);
    check_routes<f16>(op);
    check_routes<bf16>(op);
  }
}

// The extra 13 makes the length 2,097,165, which is odd, so equal power-of-two chunks cannot cover
// it and a tail remains. The expectation comes from one serial slice, so a value that depended on
// where a chunk starts would show up.
TEST(Unary, LongFloat32SliceSplitsWithoutChangingValues) {
  // Past the task-runtime threshold the direct route runs in chunks.
  const size_t n = (size_t{1} << 21) + 13;
  const std::vector<float> x = inputs_for(UnaryOp::Tanh, n);
  const std::vector<float> want = library(UnaryOp::Tanh, x);
  auto in = make_tensor<float>({n}, x, Layout::Dense);
  const auto got = run_into<float>(UnaryKernel(UnaryOp::Tanh, std::nullopt), {n}, Layout::Dense, *in);
  ASSERT_TRUE(got.has_value());
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(same_value((*got)[i], want[i])) << i;
}

// Unlike check_routes, the result is not rounded back to the input's type: the output must hold
// the library's full Float32 values. The shape is 10 by 10 while the library sees the same 100
// values as one flat slice.
TEST(Unary, HalfInputToFloat32Output) {
  const std::vector<f16> x = narrow_all<f16>(inputs_for(UnaryOp::Erf, 100));
  std::vector<float> widened(x.size());
  for (size_t i = 0; i < x.size(); ++i) widened[i] = x[i].to_f32();
  auto in = make_tensor<f16>({10, 10}, x, Layout::Dense);
  const auto got = run_into<float>(UnaryKernel(UnaryOp::Erf, std::nullopt), {10, 10}, Layout::Dense, *in);
  ASSERT_TRUE(got.has_value());
  const auto want = library(UnaryOp::Erf, widened);
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(same_value((*got)[i], want[i])) << i;
}

// `x` through the kernel, read in `in` layout and written in `out`.
template <class T>
std::vector<T> run1(UnaryOp op, std::vector<T> x, Layout in, Layout out) {
  auto t = make_tensor<T>({x.size()}, x, in);
  auto r = run_into<T>(UnaryKernel(op, std::nullopt), {x.size()}, out, *t);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the fallback vector still has the full length, so callers can index the
  // result.
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<T>(x.size()));
}
std::vector<float> run_f32(UnaryOp op, std::vector<float> x) {
  return run1(op, std::move(x), Layout::Dense, Layout::Dense);
}
// Uses a transposed input and a strided output, while the long tensors in the Float64 test cover
// dense views and in-place runs.
std::vector<double> run_f64(UnaryOp op, std::vector<double> x) {
  return run1(op, std::move(x), Layout::Transposed, Layout::EveryOther);
}

TEST(Unary, ShortSliceValues) {
  auto s = run_f32(UnaryOp::Sqrt, {4.0f, -1.0f, -0.0f});
  EXPECT_EQ(s[0], 2.0f);
  EXPECT_TRUE(std::isnan(s[1]));
  // -0.0f == 0.0f is true, so the sign bit needs its own check.
  EXPECT_TRUE(s[2] == 0.0f && std::signbit(s[2]));
  auto e = run_f32(UnaryOp::Erf, {-std::numeric_limits<float>::quiet_NaN(), 0.5f});
  // The input NaN is negated, yet the result must be exactly the positive quiet NaN, so the bits
  // are compared.
  EXPECT_EQ(std::bit_cast<uint32_t>(e[0]), 0x7FC00000u);
  EXPECT_EQ(e[1], static_cast<float>(std::erf(0.5)));
}

TEST(Unary, Float64RunsInDoublePrecision) {
  EXPECT_EQ(run_f64(UnaryOp::Sqrt, {2.0})[0], std::sqrt(2.0));
  // 1e300 is beyond the Float32 range (about 3.4e38); a detour through f32 would give infinity
  // instead of 1e150.
  EXPECT_EQ(run_f64(UnaryOp::Sqrt, {1e300})[0], 1e150);
  EXPECT_TRUE(std::isnan(run_f64(UnaryOp::Sqrt, {-1.0})[0]));
  EXPECT_EQ(run_f64(UnaryOp::Tanh, {1e300})[0], 1.0);
  // The library at run time (a constant argument may be folded by the
  // compiler, correctly rounded, where the library is not).
  volatile double half = 0.5, quarter = 0.25;
  EXPECT_EQ(run_f64(UnaryOp::Tanh, {0.5})[0], std::tanh(half));
  // The argument asks for a NaN with a payload, while the expected bits carry none: Erf returns
  // one fixed NaN, as on the Float32 side.
  EXPECT_EQ(std::bit_cast<uint64_t>(run_f64(UnaryOp::Erf, {std::nan("3")})[0]), 0x7FF8000000000000ull);
  EXPECT_EQ(run_f64(UnaryOp::Erf, {0.25})[0], std::erf(quarter));
  // Long tensors run in parallel, straight between dense views or in place.
  const size_t n = 300'001;
  std::vector<double> x(n);
  // A ramp repeating every 1,000 elements, from -5 to about 5.3. It reaches zero at 485 / 97 - 5,
  // so Sqrt gets negative inputs as well and must return NaN for them.
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i % 1'000) / 97.0 - 5.0;
  for (UnaryOp op : {UnaryOp::Sqrt, UnaryOp::Erf, UnaryOp::Tanh}) {
    SCOPED_TRACE(tarnel_ep_cpu::kernels::elementwise::unary_op_name(op));
    const auto direct = run1(op, x, Layout::Dense, Layout::Dense);
    // A fresh tensor for each op, because the in-place run overwrites it; x itself stays intact
    // for the expected values.
    auto in = make_tensor<double>({n}, x, Layout::Dense);
    const TensorView inputs[1] = {in->spec.in()};
    const TensorMut outputs[1] = {in->spec.out()};
    ASSERT_TRUE(UnaryKernel(op, std::nullopt).execute(inputs, outputs).has_value());
    const auto in_place = in->logical();
    for (size_t i = 0; i < n; ++i) {
      const double want = op == UnaryOp::Sqrt ? std::sqrt(x[i]) : op == UnaryOp::Erf ? std::erf(x[i]) : std::tanh(x[i]);
      ASSERT_TRUE(same_value(direct[i], want)) << i;
      ASSERT_TRUE(same_value(in_place[i], want)) << i;
    }
  }
}

TEST(Unary, ErrorsAndQueries) {
  std::vector<float> f(4, 1.0f);
  std::vector<int64_t> i(4);
  std::vector<double> d(4);
  ViewSpec f4({4}, f.data(), DataType::Float32), i4({4}, i.data(), DataType::Int64),
      d4({4}, d.data(), DataType::Float64);
  // Takes the lists as vectors so that a call can pass too many inputs or no output at all.
  auto message = [](UnaryOp op, std::vector<TensorView> in, std::vector<TensorMut> out) {
    return outcome(UnaryKernel(op, std::nullopt), in, out);
  };
  const std::string pre = "kernel execution failed: ";
  EXPECT_EQ(message(UnaryOp::Erf, {f4.in(), f4.in()}, {f4.out()}), pre + "Erf: expected 1..=1 inputs, got 2");
  EXPECT_EQ(message(UnaryOp::Sqrt, {f4.in()}, {}), pre + "Sqrt: expected at least 1 output(s), got 0");
  EXPECT_TRUE(message(UnaryOp::Tanh, {i4.in()}, {f4.out()}).starts_with(pre + "Tanh: unsupported element type Int64"));
  // A Float64 input demands a Float64 output, whereas a half input may write Float32. This error
  // has its own prefix, not `pre`.
  EXPECT_EQ(message(UnaryOp::Tanh, {d4.in()}, {f4.out()}), "invalid tensor view: expected Float64 output, got Float32");
  // An f32 input into an Int64 output goes through the buffered route's write.
  EXPECT_TRUE(message(UnaryOp::Tanh, {f4.in()}, {i4.out()}).starts_with(pre + "Tanh: unsupported element type Int64"));

  UnaryKernel k(UnaryOp::Sqrt, 42);
  EXPECT_TRUE(k.can_run_in_place(0));
  EXPECT_FALSE(k.can_run_in_place(1));
  EXPECT_TRUE(k.supports_strided_input(0));
  // The estimate given to the constructor comes back unchanged.
  EXPECT_EQ(k.estimated_flops(), 42u);
  tarnel_ep_cpu::kernels::elementwise::TanhFactory tanh;
  // An empty node is enough here; the estimate checked below follows from the input shape, 3 * 5 =
  // 15, one per element.
  auto made = tanh.create(tarnel_ir::Node{}, std::vector<std::vector<int64_t>>{{3, 5}});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->as<UnaryKernel>()->op(), UnaryOp::Tanh);
  EXPECT_EQ((*made)->estimated_flops(), 15u);
}

}  // namespace
