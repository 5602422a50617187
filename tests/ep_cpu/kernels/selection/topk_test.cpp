// TopK: the heap route for few picks against a full sort, ranking by the
// total order (ties by position, NaNs and signed zeros placed), the types the
// kernel widened (integers, Float64 without rounding), axes and layouts, and
// the failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernels/indexing/indexing_test_util.h"
#include "ep_cpu/kernels/selection/selection.h"
#include "ep_cpu/kernels/selection/topk.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::selection::top_k_positions;
using tarnel_ep_cpu::kernels::selection::TopKFactory;
using tarnel_ep_cpu::kernels::selection::TopKKernel;
using tarnel_ep_cpu::kernels::selection::total_order_key;

// Few picks take the heap, many the partition; both must equal a stable sort
// of all positions, with keys drawn from a small range so ties abound.
TEST(TopK, SelectionRoutesMatchAFullSort) {
  std::mt19937 rng(3);
  for (uint64_t n : {1u, 7u, 40u, 333u}) {
    std::vector<int32_t> keys(n);
    // Keys lie between -6 and 6, only 13 values, so rows of 40 and 333 are bound to repeat some.
    for (int32_t& k : keys) k = static_cast<int32_t>(rng() % 13) - 6;
    for (bool largest : {true, false}) {
      std::vector<uint64_t> order(n);
      std::iota(order.begin(), order.end(), uint64_t{0});
      // Stability is what makes this the reference: equal keys keep their ascending positions, for
      // largest and smallest alike.
      std::stable_sort(order.begin(), order.end(),
                       [&](uint64_t a, uint64_t b) { return largest ? keys[a] > keys[b] : keys[a] < keys[b]; });
      // The picks run from none to the whole row. For n = 333 they are 0, 1, 37, 41, 166 and 333;
      // for n = 1 the fractions fall to 0.
      for (uint64_t k : {uint64_t{0}, uint64_t{1}, n / 9, n / 8, n / 2, n}) {
        std::vector<uint64_t> got(k);
        top_k_positions<int32_t>(keys.data(), n, 1, k, largest, got.data());
        EXPECT_EQ(got, std::vector<uint64_t>(order.begin(), order.begin() + static_cast<ptrdiff_t>(k)))
            << "n " << n << " k " << k << " largest " << largest;
      }
    }
  }
}

// The screened f32 row route against the plain selection over the same keys,
// on rows with ties, NaNs of both signs and signed zeros.
TEST(TopK, ScreenedF32RowsMatchThePlainSelection) {
  std::mt19937 rng(5);
  for (uint64_t n : {9u, 64u, 65u, 1000u}) {
    std::vector<float> row(n);
    for (float& x : row) {
      const unsigned pick = rng() % 20;
      // Of 20 picks one gives a positive NaN, one a NaN with the sign bit flipped and one -0. The
      // rest are integers from -25 to 24, where +0 comes up too.
      x = pick == 0 ? kNaN : pick == 1 ? -kNaN : pick == 2 ? -0.0f : static_cast<float>(static_cast<int>(rng() % 50) - 25);
    }
    std::vector<int32_t> keys(n);
    // The integer keys sort as the floats do in the total order, so the Int32 selection tested
    // above can serve as the reference for the float route.
    for (uint64_t i = 0; i < n; ++i) keys[i] = total_order_key(row[i]);
    for (bool largest : {true, false}) {
      for (uint64_t k : {uint64_t{1}, n / 8, n / 3}) {
        std::vector<uint64_t> want(k), got(k);
        top_k_positions<int32_t>(keys.data(), n, 1, k, largest, want.data());
        tarnel_ep_cpu::kernels::selection::top_k_row_f32(row.data(), n, k, largest, got.data());
        EXPECT_EQ(got, want) << "n " << n << " k " << k << " largest " << largest;
      }
    }
  }
}

// What one run returned, both in logical order: indices[i] is the position along the axis from
// which values[i] was taken.
template <class T>
struct Picked {
  std::vector<T> values;
  std::vector<int64_t> indices;
};

// Runs TopK with K as a one-element Int64 tensor and allocates both outputs itself. The axis
// argument only shapes the outputs, so it must be non-negative and name the same axis as the one
// inside the kernel, which may be written as negative. k must not be negative, because it becomes
// an unsigned extent.
template <class T>
Result<Picked<T>> top_k(const TopKKernel& kernel, const std::vector<uint64_t>& dims, const std::vector<T>& x,
                        int64_t k, size_t axis, Layout layout = Layout::Dense) {
  auto t = make_tensor<T>(dims, x, layout);
  auto kt = i64({1}, {k});
  std::vector<uint64_t> od = dims;
  od[axis] = static_cast<uint64_t>(k);
  // Values take the layout of the input while indices are always strided, so the two outputs can
  // differ in their strides within one call.
  auto v = zeroed<T>(od, layout);
  auto i = zeroed<int64_t>(od, Layout::EveryOther);
  // The views point into t, kt, v and i, which stay alive until the results have been copied out
  // below.
  auto r = kernel.execute(std::vector<TensorView>{t->spec.in(), kt->spec.in()},
                          std::vector<TensorMut>{v->spec.out(), i->spec.out()});
  if (!r) return std::unexpected(r.error());
  return Picked<T>{v->logical(), i->logical()};
}

TEST(TopK, RanksByTheTotalOrder) {
  const TopKKernel largest(-1, true), smallest(-1, false);
  // Equal values by position.
  auto p = top_k<float>(largest, {4}, {3, 1, 3, 2}, 2, 0);
  EXPECT_EQ(p->indices, (std::vector<int64_t>{0, 2}));
  // The smallest two are 1 at position 1 and 2 at position 3, given in ascending order.
  p = top_k<float>(smallest, {4}, {3, 1, 3, 2}, 2, 0);
  EXPECT_EQ(p->values, (std::vector<float>{1, 2}));
  EXPECT_EQ(p->indices, (std::vector<int64_t>{1, 3}));
  // +0 above -0; a positive NaN above +inf, a negative NaN below -inf.
  EXPECT_EQ(top_k<float>(largest, {2}, {-0.0f, 0.0f}, 1, 0)->indices, (std::vector<int64_t>{1}));
  const std::vector<float> x = {1, kNaN, -kInf, -kNaN, kInf, -0.0f, 0.0f};
  // Descending: NaN, +inf, 1, +0, -0, -inf, negative NaN. No two elements share a rank, so the
  // smallest-first list below is the exact reverse.
  EXPECT_EQ(top_k<float>(largest, {7}, x, 7, 0)->indices, (std::vector<int64_t>{1, 4, 0, 6, 5, 2, 3}));
  EXPECT_EQ(top_k<float>(smallest, {7}, x, 7, 0)->indices, (std::vector<int64_t>{3, 2, 5, 6, 0, 4, 1}));
  EXPECT_LT(total_order_key(tarnel_ir::f16::from_bits(0x8000)), total_order_key(tarnel_ir::f16::from_bits(0x0000)));
  // Half values come out bit for bit, a signalling bf16 NaN included.
  const auto snan = tarnel_ir::bf16::from_bits(0x7F81);
  auto h = top_k<tarnel_ir::bf16>(largest, {3}, {tarnel_ir::bf16::from_f32(1), snan, tarnel_ir::bf16::from_f32(2)}, 1, 0);
  EXPECT_EQ(h->values[0].bits, 0x7F81);
}

TEST(TopK, IntegerAndFloat64ElementsKeepTheirOwnPrecision) {
  const TopKKernel largest(0, true);
  // Doubles that share one nearest f32 still rank apart and come out unchanged.
  auto d = top_k<double>(largest, {4}, {1.0 + 1e-12, 1.0, 1e-300, 2e-300}, 4, 0);
  // Narrowed to f32, 1e-300 and 2e-300 would both become 0 and tie, which would put position 2
  // before position 3.
  EXPECT_EQ(d->values, (std::vector<double>{1.0 + 1e-12, 1.0, 2e-300, 1e-300}));
  EXPECT_EQ(d->indices, (std::vector<int64_t>{0, 1, 3, 2}));
  auto big = top_k<int64_t>(largest, {3}, {(int64_t{1} << 60) + 1, int64_t{1} << 60, -5}, 2, 0);
  EXPECT_EQ(big->indices, (std::vector<int64_t>{0, 1}));
  // Read as signed, the largest uint64_t would be -1 and would come first among the smallest.
  auto u = top_k<uint64_t>(TopKKernel(0, false), {3}, {18446744073709551615u, 0, 7}, 2, 0);
  EXPECT_EQ(u->values, (std::vector<uint64_t>{0, 7}));
  // The two 127s come first by position, then 0. Read as unsigned, -128 would be 128 and beat them
  // all.
  auto i8 = top_k<int8_t>(largest, {4}, {-128, 127, 0, 127}, 3, 0);
  EXPECT_EQ(i8->indices, (std::vector<int64_t>{1, 3, 2}));
}

TEST(TopK, AxesAndLayouts) {
  const std::vector<uint64_t> dims = {3, 4, 5};
  const auto x = sample_values<float>(60, 9);
  for (int64_t axis : {0, 1, 2}) {
    const size_t a = static_cast<size_t>(axis);
    uint64_t outer = 1, inner = 1;
    for (size_t i = 0; i < a; ++i) outer *= dims[i];
    for (size_t i = a + 1; i < 3; ++i) inner *= dims[i];
    const uint64_t n = dims[a], k = 2;
    std::vector<float> want_v(outer * k * inner);
    std::vector<int64_t> want_i(want_v.size());
    for (uint64_t o = 0; o < outer; ++o) {
      for (uint64_t j = 0; j < inner; ++j) {
        // Each line along the axis is sorted on its own. The plain > is a valid sort order only
        // without NaNs, and it treats both zeros as equal, so the samples must not depend on the
        // finer total order.
        std::vector<uint64_t> pos(n);
        std::iota(pos.begin(), pos.end(), uint64_t{0});
        // Maps position p of line (o, j) to the flat index. With axis 1 of [3, 4, 5], o = 1, p =
        // 2, j = 3 gives (1 * 4 + 2) * 5 + 3 = 33.
        auto at = [&](uint64_t p) { return x[(o * n + p) * inner + j]; };
        std::stable_sort(pos.begin(), pos.end(), [&](uint64_t p, uint64_t q) { return at(p) > at(q); });
        for (uint64_t m = 0; m < k; ++m) {
          // The outputs have extent k in place of n along the axis, so the same formula uses k: o
          // = 1, m = 1, j = 3 gives (1 * 2 + 1) * 5 + 3 = 18.
          want_v[(o * k + m) * inner + j] = at(pos[m]);
          want_i[(o * k + m) * inner + j] = static_cast<int64_t>(pos[m]);
        }
      }
    }
    for (Layout l : {Layout::Dense, Layout::Transposed}) {
      // The kernel gets the axis in its negative form, -3 to -1, while the helper needs the
      // non-negative one to shape the outputs.
      auto got = top_k<float>(TopKKernel(axis - 3, true), dims, x, static_cast<int64_t>(k), a, l);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->values, want_v) << axis;
      EXPECT_EQ(got->indices, want_i) << axis;
    }
  }
  // K = 0 over an empty axis.
  auto none = top_k<float>(TopKKernel(1, true), {2, 0}, {}, 0, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->values.empty());
}

TEST(TopK, Failures) {
  auto x = dense<float>({2, 3}, std::vector<float>(6));
  auto scalar = dense<float>({}, {1});
  auto flags = bools({3}, {1, 0, 1});
  auto k2 = i64({}, {2});
  auto k2_32 = dense<int32_t>({1}, {2});
  auto k4 = i64({1}, {4});
  auto kneg = i64({1}, {-1});
  auto kpair = i64({2}, {1, 1});
  auto kfloat = dense<float>({1}, {1});
  auto v = zeroed<float>({2, 2});
  auto i = zeroed<int64_t>({2, 2});
  auto i32 = zeroed<int32_t>({2, 2});
  auto v16 = zeroed<tarnel_ir::f16>({2, 2});
  // The kernel always picks the largest here; the cases vary the axis and the tensors and compare
  // the outcome text alone, so sharing the output tensors between them does no harm.
  auto run = [](int64_t axis, const TensorView& a, const TensorView& b, const TensorMut& o0, const TensorMut& o1) {
    return outcome(TopKKernel(axis, true), {a, b}, {o0, o1});
  };
  // K may be Int32 as well as Int64, and the shape [1] is accepted.
  EXPECT_EQ(run(-1, x->spec.in(), k2_32->spec.in(), v->spec.out(), i->spec.out()), "ok");
  EXPECT_EQ(run(-1, x->spec.in(), k2->spec.in(), v->spec.out(), i32->spec.out()),
            kExec + "TopK: indices output must be Int64");
  EXPECT_EQ(run(-1, x->spec.in(), k2->spec.in(), v16->spec.out(), i->spec.out()),
            kExec + "TopK: values output dtype Float16 must match input dtype Float32");
  // The Bool tensor is also passed as the values output, so the dtypes of input and output agree
  // and the refusal is about the element type.
  EXPECT_TRUE(run(0, flags->spec.in(), k2->spec.in(), flags->spec.out(), i->spec.out())
                  .starts_with(kExec + "TopK: unsupported element type Bool"));
  EXPECT_EQ(run(-1, x->spec.in(), kfloat->spec.in(), v->spec.out(), i->spec.out()),
            kView + "index tensor must be Int64 or Int32, got Float32");
  // One K is negative, the other holds two values; both get the same text.
  for (const auto* bad : {kneg.get(), kpair.get()}) {
    EXPECT_EQ(run(-1, x->spec.in(), bad->spec.in(), v->spec.out(), i->spec.out()),
              kExec + "TopK: K must be a non-negative scalar");
  }
  // Rank 2 allows axes -2 to 1, so 2 and -3 are the first values outside on each side; a scalar
  // has no valid axis at all.
  EXPECT_EQ(run(2, x->spec.in(), k2->spec.in(), v->spec.out(), i->spec.out()), kExec + "TopK: axis out of range");
  EXPECT_EQ(run(-3, x->spec.in(), k2->spec.in(), v->spec.out(), i->spec.out()), kExec + "TopK: axis out of range");
  EXPECT_EQ(run(0, scalar->spec.in(), k2->spec.in(), v->spec.out(), i->spec.out()), kExec + "TopK: axis out of range");
  EXPECT_EQ(run(-1, x->spec.in(), k4->spec.in(), v->spec.out(), i->spec.out()), kExec + "TopK: K exceeds selected axis");
  // Picking 2 along axis 0 of [2, 3] leaves the shape [2, 3], which the [2, 2] outputs do not
  // have.
  EXPECT_EQ(run(0, x->spec.in(), k2->spec.in(), v->spec.out(), i->spec.out()),
            kExec + "TopK: outputs must have shape [2, 3], got [2, 2] and [2, 2]");
  EXPECT_EQ(outcome(TopKKernel(-1, true), {x->spec.in(), k2->spec.in()}, {v->spec.out()}),
            kExec + "TopK: expected at least 2 output(s), got 1");
}

TEST(TopK, FactoryAttributes) {
  // A float axis attribute is passed over and the last axis is used. With largest 0, row {5, 1, 3}
  // gives 1, 3 and row {0, 2, 4} gives 0, 2, in ranked order even though sorted is 0.
  auto k = kernel<TopKFactory>({{"largest", int_attr(0)}, {"axis", float_attr(0)}, {"sorted", int_attr(0)}});
  auto p = top_k<float>(*k->as<TopKKernel>(), {2, 3}, {5, 1, 3, 0, 2, 4}, 2, 1);
  EXPECT_EQ(p->values, (std::vector<float>{1, 3, 0, 2}));
}

}  // namespace
