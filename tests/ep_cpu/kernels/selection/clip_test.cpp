// Clip: both bound forms and their precedence, the dense route against the
// typed route (same results, the counter telling which ran), bounds of other
// types on the dense route, conversions of the attribute bounds per type,
// NaN and signed-zero rules, and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/indexing/indexing_test_util.h"
#include "ep_cpu/kernels/selection/clip.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::selection::CLIP_F32_FAST_TEST_HITS;
using tarnel_ep_cpu::kernels::selection::ClipFactory;
using tarnel_ep_cpu::kernels::selection::ClipKernel;
using tarnel_ep_cpu::kernels::selection::read_scalar_as_f32;

// X in `layout` into a dense Y (strided X takes the typed route), with the
// bound inputs given as views (none: the slot is present but omitted, a view
// with a null data pointer).
using Bound = std::optional<TensorView>;
template <class T>
Result<std::vector<T>> clip(const ClipKernel& k, const std::vector<T>& x, Layout layout,
                            std::vector<Bound> bounds = {}) {
  auto t = make_tensor<T>({x.size()}, x, layout);
  std::vector<TensorView> in = {t->spec.in()};
  for (const Bound& b : bounds) in.push_back(b.value_or(TensorView{}));
  return run_into<T>(k, in, {x.size()}, Layout::Dense);
}

template <class T>
bool same_all(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i], b[i])) return false;
  }
  return true;
}

TEST(Clip, BothRoutesGiveTheSameResults) {
  const std::vector<float> x = {-3, 0.5f, kNaN, kInf, -kInf, -0.0f, 0.0f, 2};
  const ClipKernel k(-1.5f, 2.0f);
  const std::vector<float> want = {-1.5f, 0.5f, kNaN, 2, -1.5f, -0.0f, 0.0f, 2};
  const uint64_t before = CLIP_F32_FAST_TEST_HITS.read();
  EXPECT_TRUE(same_all(*clip<float>(k, x, Layout::Dense), want));
  EXPECT_EQ(CLIP_F32_FAST_TEST_HITS.read(), before + 1);
  EXPECT_TRUE(same_all(*clip<float>(k, x, Layout::EveryOther), want));
  EXPECT_EQ(CLIP_F32_FAST_TEST_HITS.read(), before + 1);
  // -0 against a +0 lower bound stays -0 on both routes.
  for (Layout l : {Layout::Dense, Layout::EveryOther}) {
    EXPECT_TRUE(std::signbit(clip<float>(ClipKernel(0.0f, std::nullopt), {-0.0f}, l)->at(0)));
  }
  // Half types: the dense route rounds the f32 result back once.
  std::vector<tarnel_ir::f16> h;
  for (float f : x) h.push_back(tarnel_ir::f16::from_f32(f));
  EXPECT_TRUE(same_all(*clip<tarnel_ir::f16>(k, h, Layout::Dense), *clip<tarnel_ir::f16>(k, h, Layout::EveryOther)));
  std::vector<tarnel_ir::bf16> b;
  for (float f : x) b.push_back(tarnel_ir::bf16::from_f32(f));
  EXPECT_TRUE(same_all(*clip<tarnel_ir::bf16>(k, b, Layout::Dense), *clip<tarnel_ir::bf16>(k, b, Layout::EveryOther)));
}

template <class T>
class ClipTypes : public ::testing::Test {};
TYPED_TEST_SUITE(ClipTypes, NumericTypes);

// Every type through a dense and a strided X (vector lanes, whole cache lines
// after any head, and tail), each bound form, against the clamp written out
// element by element; floats with NaNs and signed zeros among the elements.
TYPED_TEST(ClipTypes, MatchesTheElementwiseRule) {
  using T = TypeParam;
  std::vector<T> x = sample_values<T>(101, 21);
  if constexpr (kIsFloat<T>) {
    x[3] = narrow<T>(std::numeric_limits<Wide<T>>::quiet_NaN());
    x[20] = narrow<T>(static_cast<Wide<T>>(-0.0));
  }
  const auto b = sample_values<T>(2, 22);
  const T lo = widen(b[0]) < widen(b[1]) ? b[0] : b[1], hi = widen(b[0]) < widen(b[1]) ? b[1] : b[0];
  auto lo_t = dense<T>({}, {lo});
  auto hi_t = dense<T>({}, {hi});
  for (int form = 0; form < 3; ++form) {
    const bool has_lo = form != 2, has_hi = form != 1;
    std::vector<T> want = x;
    for (T& v : want) {
      if (has_lo && widen(lo) > widen(v)) v = lo;
      if (has_hi && widen(hi) < widen(v)) v = hi;
    }
    const std::vector<Bound> bounds = {has_lo ? Bound(lo_t->spec.in()) : std::nullopt,
                                       has_hi ? Bound(hi_t->spec.in()) : std::nullopt};
    for (Layout l : {Layout::Dense, Layout::EveryOther}) {
      auto got = clip<T>(ClipKernel(std::nullopt, std::nullopt), x, l, bounds);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(same_all(*got, want)) << "form " << form << " " << layout_name(l);
    }
  }
}

TEST(Clip, BoundFormsAndPrecedence) {
  const std::vector<float> x = {-5, -1, 0, 1, 5};
  auto lo = dense<float>({}, {-2});
  auto hi = dense<float>({1}, {3});
  auto nan = dense<float>({}, {kNaN});
  const ClipKernel attrs(-1.0f, 1.0f), none(std::nullopt, std::nullopt);
  for (Layout l : {Layout::Dense, Layout::EveryOther}) {
    SCOPED_TRACE(layout_name(l));
    EXPECT_EQ(*clip<float>(none, x, l), x);
    EXPECT_EQ(*clip<float>(none, x, l, {std::nullopt, std::nullopt}), x);
    EXPECT_EQ(*clip<float>(none, x, l, {lo->spec.in()}), (std::vector<float>{-2, -1, 0, 1, 5}));
    EXPECT_EQ(*clip<float>(none, x, l, {std::nullopt, hi->spec.in()}), (std::vector<float>{-5, -1, 0, 1, 3}));
    // A given input overrides its side's attribute; the other side keeps its own.
    EXPECT_EQ(*clip<float>(attrs, x, l, {lo->spec.in()}), (std::vector<float>{-2, -1, 0, 1, 1}));
    // A NaN bound never applies and is no error.
    EXPECT_EQ(*clip<float>(attrs, x, l, {nan->spec.in(), nan->spec.in()}), x);
    EXPECT_EQ(clip<float>(ClipKernel(0.5f, 0.5f), {kNaN, -1, 3}, l)->at(1), 0.5f);
  }
}

TEST(Clip, AttributeBoundsConvertPerType) {
  // Int32: 0.7 and 0.2 both truncate to 0, no error, everything becomes 0.
  EXPECT_EQ(*clip<int32_t>(ClipKernel(0.7f, 0.2f), {-3, 0, 9}, Layout::Dense), (std::vector<int32_t>{0, 0, 0}));
  // Int8 with a NaN lower bound: the bound is 0.
  EXPECT_EQ(*clip<int8_t>(ClipKernel(kNaN, std::nullopt), {-7, 7}, Layout::Dense), (std::vector<int8_t>{0, 7}));
  // Uint8: -5 and 300.5 saturate to 0 and 255.
  EXPECT_EQ(*clip<uint8_t>(ClipKernel(-5.0f, 300.5f), {0, 200, 255}, Layout::Dense),
            (std::vector<uint8_t>{0, 200, 255}));
  EXPECT_EQ(*clip<uint64_t>(ClipKernel(std::nullopt, 4.0f), {3, 18446744073709551615u}, Layout::Dense),
            (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(clip<double>(ClipKernel(0.1f, std::nullopt), {0.0}, Layout::Dense)->at(0), static_cast<double>(0.1f));
}

TEST(Clip, DenseRouteBoundTypes) {
  auto as = [](auto t) { return read_scalar_as_f32(t->spec.in()); };
  EXPECT_EQ(*as(dense<double>({}, {1e300})), kInf);
  EXPECT_EQ(*as(dense<double>({1}, {-1e300})), -kInf);
  // Halfway between the largest f32 and 2^128 rounds up (to even); below it
  // stays finite.
  EXPECT_EQ(*as(dense<double>({}, {0x1.ffffffp127})), kInf);
  EXPECT_EQ(*as(dense<double>({}, {0x1.fffffefffffffp127})), std::numeric_limits<float>::max());
  EXPECT_EQ(*as(dense<int64_t>({}, {-7})), -7.0f);
  EXPECT_EQ(*as(dense<int32_t>({1, 1}, {16777217})), 16777216.0f);
  EXPECT_EQ(*as(dense<tarnel_ir::f16>({}, {tarnel_ir::f16::from_f32(0.5f)})), 0.5f);
  EXPECT_EQ(as(dense<float>({2}, {1, 2})).error().message(), kExec + "Clip bound must be a scalar");
  EXPECT_EQ(as(dense<int64_t>({2}, {1, 2})).error().message(), kExec + "Clip: unsupported bound dtype for fast path");
  EXPECT_EQ(as(dense<uint8_t>({}, {1})).error().message(), kExec + "Clip: unsupported bound dtype for fast path");
  // A Float64 bound is taken on the dense route and refused on the typed one.
  auto big = dense<double>({}, {1e300});
  EXPECT_EQ(*clip<float>(ClipKernel(std::nullopt, std::nullopt), {1, 2}, Layout::Dense, {std::nullopt, big->spec.in()}),
            (std::vector<float>{1, 2}));
  EXPECT_EQ(clip<float>(ClipKernel(std::nullopt, std::nullopt), {1, 2}, Layout::EveryOther, {big->spec.in()})
                .error()
                .message(),
            kExec + "Clip: all operands must share one dtype (WHAT: got a Float64 operand alongside Float32). WHY: "
                    "ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are undefined. HOW: insert a "
                    "`Cast` so every operand is Float32.");
}

TEST(Clip, Failures) {
  const ClipKernel none(std::nullopt, std::nullopt);
  auto f32 = dense<float>({2}, {1, 2});
  auto i32 = dense<int32_t>({2}, {1, 2});
  auto pair32 = dense<int32_t>({2}, {1, 2});
  auto lo = dense<float>({}, {3});
  auto hi = dense<float>({}, {2});
  auto flags = bools({2}, {0, 1});
  // min > max, from attributes or inputs, on every route; in f32 for halves.
  EXPECT_EQ(clip<float>(ClipKernel(3.0f, 2.0f), {1}, Layout::Dense).error().message(),
            kExec + "Clip: min must not exceed max");
  EXPECT_EQ(clip<int64_t>(ClipKernel(3.0f, 2.0f), {1}, Layout::Dense).error().message(),
            kExec + "Clip: min must not exceed max");
  EXPECT_EQ(clip<float>(none, {1}, Layout::EveryOther, {lo->spec.in(), hi->spec.in()}).error().message(),
            kExec + "Clip: min must not exceed max");
  EXPECT_EQ(clip<tarnel_ir::f16>(ClipKernel(1.0001f, 1.0f), {tarnel_ir::f16::from_f32(1)}, Layout::Dense)
                .error()
                .message(),
            kExec + "Clip: min must not exceed max");
  EXPECT_EQ(clip<int32_t>(none, {1}, Layout::Dense, {pair32->spec.in()}).error().message(),
            kExec + "Clip min must be a scalar");
  EXPECT_EQ(clip<int32_t>(none, {1}, Layout::Dense, {std::nullopt, pair32->spec.in()}).error().message(),
            kExec + "Clip max must be a scalar");
  EXPECT_EQ(outcome(none, {f32->spec.in()}, {zeroed<tarnel_ir::f16>({2})->spec.out()}),
            kExec + "Clip: output dtype Float16 must match input dtype Float32");
  EXPECT_TRUE(outcome(none, {flags->spec.in()}, {flags->spec.out()}).starts_with(kExec + "Clip: unsupported element type Bool"));
  EXPECT_EQ(outcome(none, {i32->spec.in(), i32->spec.in(), i32->spec.in(), i32->spec.in()}, {i32->spec.out()}),
            kExec + "Clip: expected 1..=3 inputs, got 4");
  EXPECT_EQ(outcome(none, {i32->spec.in()}, {}), kExec + "Clip: expected at least 1 output(s), got 0");
}

TEST(Clip, FactoryTakesFloatAttributesOnly) {
  auto k = kernel<ClipFactory>({{"min", int_attr(1)}, {"max", float_attr(2.5f)}});
  EXPECT_EQ(*clip<float>(*k->as<ClipKernel>(), {-4, 4}, Layout::Dense), (std::vector<float>{-4, 2.5f}));
}

}  // namespace
